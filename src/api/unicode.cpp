// The exports for text encodings.
#include "morvantile/unicode.h"

#include "api/guard.h"
#include "base/encoding.h"

using namespace morvantile;

const char* Morvantile_Unicode_EncodingEnumToName(MorvantileUnicodeEncoding encoding) {
    return RunExport([&] { return Unicode_EncodingEnumToName(UnicodeEncoding{encoding}); });
}

MorvantileUnicodeEncoding Morvantile_Unicode_EncodingNameToEnum(const char* name) {
    if (name == nullptr) {
        return MORVANTILE_ENCODING_UNKNOWN;
    }
    return static_cast<MorvantileUnicodeEncoding>(RunExport([&] { return Unicode_EncodingNameToEnum(name); }));
}

MorvantileUnicodeEncoding Morvantile_Unicode_GetCurrentEncoding() {
    return static_cast<MorvantileUnicodeEncoding>(Unicode_GetCurrentEncoding());
}

bool Morvantile_Unicode_IsEncodingValid(MorvantileUnicodeEncoding encoding) {
    return Unicode_IsEncodingValid(UnicodeEncoding{encoding});
}

MorvantileUnicodeEncoding Morvantile_Unicode_ResolveEncoding(MorvantileUnicodeEncoding encoding) {
    return static_cast<MorvantileUnicodeEncoding>(Unicode_ResolveEncoding(UnicodeEncoding{encoding}));
}
