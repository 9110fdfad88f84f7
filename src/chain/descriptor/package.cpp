/*
 * Packs a descriptor's text into an encrypted package and takes it apart again. Encrypting gets
 * the key out of an unlocked safe, encrypts the text, then lines up header, exported safe and
 * ciphertext. Decrypting walks the same fields in the same order, each step moving a view past
 * what it has used, and unlocks the safe before taking the key from it. The detection functions
 * run just the first part of that walk, up to the safe's text, and so need no key.
 */
#include "chain/descriptor/package.h"

#include <optional>

#include "base/log.h"
#include "chain/link/ddb_keys.h"
#include "crypto/key.h"
#include "extent/error_conversion.h"

namespace morvantile {
namespace {

using FieldLength = LittleEndian<uint32_t>;

// Checked when reading and when writing, so that encrypting never reports success for a package
// that reading would refuse.
constexpr uint64_t kMaxPackageSize = 16 * kMiB;
constexpr int32_t kDefaultHWVersion = 3;

// Takes one field off the front of `bytes`.
std::optional<ByteView> DescriptorUnpackageBytes(ByteView* bytes) {
    if (bytes->size() < sizeof(FieldLength)) {
        return std::nullopt;
    }
    const uint32_t length = LoadRecord<FieldLength>(*bytes);
    // The length comes from the bytes themselves, so it must fit behind its own four bytes before
    // `subspan` may use it. With 28 bytes left, a length of 24 fits exactly and leaves `bytes`
    // empty; a length of 25 gives nullopt and leaves `bytes` unmoved.
    if (!RangeFits(sizeof(FieldLength), length, bytes->size())) {
        return std::nullopt;
    }
    const ByteView field = bytes->subspan(sizeof(FieldLength), length);
    *bytes = bytes->subspan(sizeof(FieldLength) + length);
    return field;
}

void AppendField(ByteView field, Bytes* package) {
    // A field of 4 GiB or more loses the upper bits of its length here, but all its bytes are
    // still appended, so the size check at the end of `DescriptorFileEncrypt` turns the package
    // down.
    const FieldLength length = static_cast<uint32_t>(field.size());
    for (const ByteView part : {BytesOf(length), field}) {
        package->insert(package->end(), part.begin(), part.end());
    }
}

// Moves `package` past its header and its key safe.
DiskLibError TakeKeySafeText(const char* caller, ByteView* package, std::string_view* text) {
    if (package->size() > kMaxPackageSize) {
        Log("DISKLIB-DSCPTR: %s: Encrypted descriptor above max size: %d\n", caller, package->size());
        return DiskLibError::NotEncDesc;
    }
    // This is also what tells a package from plain text. Text that begins with "# Di" reads as a
    // little-endian length of 1766072355, far more than the size limit lets follow, so no field
    // comes off.
    const std::optional<ByteView> header = DescriptorUnpackageBytes(package);
    if (!header || header->size() != sizeof(DescriptorPackageHeader)) {
        return DiskLibError::NeedsRepair;
    }
    const std::optional<ByteView> field = DescriptorUnpackageBytes(package);
    if (!field) {
        Log("DISKLIB-DSCPTR: %s: DescriptorUnpackageBytes failed (2)\n", caller);
        return DiskLibError::NeedsRepair;
    }
    *text = AsText(*field);
    return kSuccess;
}

// `package` is the function's own copy of the view, so the caller's view stays put. `ciphertext`
// points into the caller's bytes and is good only as long as they are. The safe is imported here
// but not unlocked.
DiskLibError DescriptorReadEncDescFromBuf(ByteView package, KeySafe* safe, ByteView* ciphertext) {
    std::string_view safeText;
    RETURN_IF_ERROR(TakeKeySafeText(__func__, &package, &safeText));
    if (const KeySafeError error = KeySafe_Import(safeText, safe); Failed(error)) {
        Log("DISKLIB-DSCPTR: %s: KeySafe_Import failed\n", __func__);
        return DiskLib_MakeErrorFromKeySafe(error);
    }
    const std::optional<ByteView> field = DescriptorUnpackageBytes(&package);
    if (!field) {
        Log("DISKLIB-DSCPTR: %s: error unpackaging descriptor\n", __func__);
        return DiskLibError::NeedsRepair;
    }
    *ciphertext = *field;
    return kSuccess;
}

// The safe's data is itself the text of a key, hence one step to read it and another to import it.
// The key has to be symmetric because encrypting and decrypting both use this one key. `key` may
// already be set when `NeedsRepair` comes back, so it counts only on success.
DiskLibError DescriptorGetKeyFromKeySafe(const KeySafe& safe, CryptoKeyRef* key) {
    ByteView data;
    if (const KeySafeError error = safe.GetData(&data); Failed(error)) {
        Log("DISKLIB-DSCPTR: %s: KeySafe_GetData failed\n", __func__);
        return DiskLib_MakeErrorFromKeySafe(error);
    }
    if (const CryptoError error = CryptoKey_Import(AsText(data), std::nullopt, key); Failed(error)) {
        Log("DISKLIB-DSCPTR: %s: CryptoKey_Import failed\n", __func__);
        return DiskLib_MakeErrorFromCrypto(error);
    }
    if (!(*key)->cipher().IsSymmetric()) {
        Log("DISKLIB-DSCPTR: %s: imported key not symmetric\n", __func__);
        return DiskLibError::NeedsRepair;
    }
    return kSuccess;
}

}  // namespace

DescriptorPackageHeader DescriptorComposeNoIOInfo(const DescriptorInfo& descriptor) {
    // Starts as zeros, so a missing adapter type leaves the field all zero and a shorter one is
    // padded. A name of 16 or more characters is cut to 16 and has no NUL behind it.
    DescriptorPackageHeader header{};
    if (const std::optional<std::string> adapter = descriptor.ddb.Get(ddb_key::kAdapterType)) {
        adapter->copy(header.adapterType.data(), header.adapterType.size());
    } else {
        Log("DISKLIB-DSCPTR: %s: couldn't get adapterType\n", __func__);
    }
    const std::optional<int32_t> hwVersion = descriptor.ddb.GetInt(ddb_key::kVirtualHWVersion);
    if (!hwVersion) {
        Log("DISKLIB-DSCPTR: %s: couldn't get hwVersion\n", __func__);
    }
    header.virtualHWVersion = static_cast<uint32_t>(hwVersion.value_or(kDefaultHWVersion));
    header.cid = descriptor.cid;
    return header;
}

// Moves only its own copy of the view. The ciphertext field is not looked at, so true does not
// promise that decrypting will work.
bool DescriptorIsEncDescBuf(ByteView bytes) {
    std::string_view safeText;
    return TakeKeySafeText(__func__, &bytes, &safeText).ok();
}

bool DescriptorIsEncDescObj(const ObjLibHandle& object, DescriptorArea area) {
    Bytes package;
    return DescriptorReadEncDescFromObj(object, area, &package).ok() && DescriptorIsEncDescBuf(package);
}

DiskLibError DescriptorReadEncDescFromObj(const ObjLibHandle& object, DescriptorArea area, Bytes* package) {
    // Has to come before the resize, so that an oversized area costs neither memory nor a read.
    if (area.size > kMaxPackageSize) {
        Log("DISKLIB-DSCPTR: descriptor above max size: %u\n", area.size);
        return DiskLibError::NotEncDesc;
    }
    package->resize(area.size);
    if (const ObjLibError error = ObjLib_ReadExact(object, *package, area.offset); Failed(error)) {
        Log("DISKLIB-DSCPTR: %s: failed to read: %s (%x)\n", __func__, ObjLib_Err2String(error), error);
        return DiskLib_MakeErrorFromObjLib(error);
    }
    return kSuccess;
}

DiskLibError DescriptorFileEncrypt(std::string_view text, const DescriptorPackageHeader& header, const KeySafe& safe,
                                   Bytes* package) {
    CryptoKeyRef key;
    RETURN_IF_ERROR(DescriptorGetKeyFromKeySafe(safe, &key));
    Bytes ciphertext;
    if (const CryptoError error = CryptoKey_EncryptWithMAC(*key, kHmacSha1, AsBytes(text), &ciphertext);
        Failed(error)) {
        Log("DISKLIB-DSCPTR: %s: CryptoKey_EncryptWithMAC failed\n", __func__);
        return DiskLib_MakeErrorFromCrypto(error);
    }
    SecretString safeText;
    if (const KeySafeError error = safe.Export(&safeText); Failed(error)) {
        Log("DISKLIB-DSCPTR:%s: KeySafe_Export failed\n", __func__);
        return DiskLib_MakeErrorFromKeySafe(error);
    }

    package->clear();
    AppendField(BytesOf(header), package);
    // The length counts the NUL: a safe text of 100 characters makes a field of length 101, which
    // takes 105 bytes with its prefix.
    AppendField(AsBytes({safeText.c_str(), safeText.size() + 1}), package);
    AppendField(ciphertext, package);
    if (package->size() > kMaxPackageSize) {
        Log("DISKLIB-DSCPTR: descriptor above max size: %u\n", package->size());
        return DiskLibError::Inval;
    }
    return kSuccess;
}

DiskLibError DescriptorFileDecrypt(ByteView package, const KeySafeUserRing& users, KeySafe* safe, SecretBytes* text) {
    constexpr const char* kCaller = "DescriptorOpenEncrypted";
    ByteView ciphertext;
    if (const DiskLibError error = DescriptorReadEncDescFromBuf(package, safe, &ciphertext); Failed(error)) {
        Log("DISKLIB-DSCPTR:%s: DescriptorReadEncDescFrom%s failed\n", kCaller, "Buf");
        return error;
    }
    // Whatever the reason, a failed unlock is reported as `NeedKey`; only the import before it
    // passes on a converted key safe error.
    if (Failed(safe->Unlock(nullptr, &users))) {
        Log("DISKLIB-DSCPTR:%s: KeySafe_Unlock failed\n", kCaller);
        return DiskLibError::NeedKey;
    }
    CryptoKeyRef key;
    RETURN_IF_ERROR(DescriptorGetKeyFromKeySafe(*safe, &key));
    // The key is in hand at this point, so a failure is put down to damaged data and not converted
    // from the crypto error.
    if (Failed(CryptoKey_DecryptWithMAC(*key, kHmacSha1, ciphertext, text))) {
        Log("DISKLIB-DSCPTR:%s: CryptoKey_DecryptWithMAC failed\n", kCaller);
        return DiskLibError::NeedsRepair;
    }
    return kSuccess;
}

}  // namespace morvantile
