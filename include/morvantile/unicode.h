/*
 * Text encodings, by number and by name. Any thread may call these functions, and none needs Morvantile_Init.
 */
#ifndef MORVANTILE_UNICODE_H
#define MORVANTILE_UNICODE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One of the values below, or that of a further character set, which is found by its name. */
typedef int32_t MorvantileUnicodeEncoding;

enum {
    MORVANTILE_ENCODING_UNKNOWN = -2, /* not known, or not supported */
    MORVANTILE_ENCODING_CURRENT = -1, /* stands for the current encoding */
    MORVANTILE_ENCODING_UTF8 = 0,
    MORVANTILE_ENCODING_UTF16_LE = 1,
    MORVANTILE_ENCODING_UTF16_BE = 2,
    MORVANTILE_ENCODING_UTF16 = 3,
    MORVANTILE_ENCODING_UTF32_LE = 4,
    MORVANTILE_ENCODING_UTF32_BE = 5,
    MORVANTILE_ENCODING_UTF32 = 6,
    MORVANTILE_ENCODING_US_ASCII = 7
};

/* The encoding's preferred name, which is never freed. NULL for a number that is no encoding. */
const char* Morvantile_Unicode_EncodingEnumToName(MorvantileUnicodeEncoding encoding);

/* The encoding with that IANA name or alias, or with the name "windows-" and a code page. Case and punctuation need not
 * match. MORVANTILE_ENCODING_UNKNOWN for NULL, for any other name, and for an encoding that is not supported. */
MorvantileUnicodeEncoding Morvantile_Unicode_EncodingNameToEnum(const char* name);

/* MORVANTILE_ENCODING_UTF8, whatever the locale. */
MorvantileUnicodeEncoding Morvantile_Unicode_GetCurrentEncoding(void);

/* Whether the number is that of an encoding, supported or not. The two negative values are not. */
bool Morvantile_Unicode_IsEncodingValid(MorvantileUnicodeEncoding encoding);

/* The current encoding for MORVANTILE_ENCODING_CURRENT; any other number unchanged. */
MorvantileUnicodeEncoding Morvantile_Unicode_ResolveEncoding(MorvantileUnicodeEncoding encoding);

#ifdef __cplusplus
}
#endif

#endif
