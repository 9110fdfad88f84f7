/*
 * Copies an open source into a newly opened target through one reused buffer, reading until the
 * source reports its end. Every piece must be written whole before progress is reported, and a
 * scope guard removes the target on each failure after the open.
 */
#include "transfer/clone_copy.h"

#include "base/scope_guard.h"
#include "net/zevk/log.h"

namespace morvantile {

ZevkError ZevkCloneByCopy(ZevkFile& source, const ZevkFileOps& kind, const std::string& destination,
                          const ZevkOpenParams& params, const ZevkProgressCallback& progress) {
    std::unique_ptr<ZevkFile> target;
    std::string localName;
    if (const ZevkError error = kind.Open(destination, nullptr, params, &target, &localName); Failed(error)) {
        ZevkLogError("%s: file open failed", __func__);
        // A failed open may still hand back a file, and the guard that would close it does not
        // exist yet.
        if (target != nullptr) {
            (void)target->Close();
        }
        return error;
    }
    // Stays armed through the final Close, so a target whose Close fails is discarded too.
    ScopeGuard discard([&] {
        (void)target->Close();
        (void)kind.Discard(localName);
    });
    Bytes piece(kZevkClonePieceSize);
    for (;;) {
        const int32_t count = source.Read(piece);
        if (count < 0) {
            ZevkLogError("%s: read failed", __func__);
            return ZevkError::FileError;
        }
        if (count == 0) {
            ZevkLogDebug("%s: got eof with source file", __func__);
            break;
        }
        // Only the first `count` bytes are fresh; the rest of the buffer may hold an earlier
        // piece.
        if (const int32_t written = target->Write(ByteView(piece).first(static_cast<size_t>(count)), progress);
            written != count) {
            ZevkLogError("%s: write failed. expected %d, got  %d", __func__, count, written);
            return ZevkError::FileError;
        }
        if (!progress(target->Progress())) {
            return ZevkError::Cancelled;
        }
    }
    if (const ZevkError error = target->Close(); Failed(error)) {
        return error;
    }
    target.reset();
    discard.Dismiss();
    return ZevkError::Success;
}

}  // namespace morvantile
