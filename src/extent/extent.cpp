#include "extent/extent.h"

#include "base/panic.h"

namespace morvantile {

DiskLibError ExtentInterface::Open(const ExtentOpenParams&, std::string_view, const std::string&,
                                   const CryptoDataKeyRef&, std::unique_ptr<Extent>*) const {
    return DiskLibError::NotSupported;
}

DiskLibError ExtentInterface::CheckCreateParams(const DiskLibExtentCreateParam&) const {
    return DiskLibError::Inval;
}

bool ExtentInterface::CheckCreateSpace(const DiskLibExtentCreateParam&, DiskLibFsNeeds*) const {
    return true;
}

DiskLibError ExtentInterface::Create(DiskLibExtentCreateParam* param, const CryptoDataKeyRef&, uint64_t,
                                     DiskLibProgress& progress) const {
    return progress.Advance(param->length * kSectorSize);
}

DiskLibError ExtentInterface::MakeExtentLine(const DiskLibExtentCreateParam&, std::string_view, std::string*) const {
    return DiskLibError::NotSupported;
}

uint64_t ExtentInterface::GetDescriptorOffset(const DiskLibExtentCreateParam&) const {
    // Asked only of the sparse kind: a descriptor is placed inside no other extent.
    NOT_REACHED();
}

bool ExtentInterface::HasNativeOperations() const {
    return false;
}

DiskLibError ExtentInterface::NativeClone(Extent&, DiskLibExtentCreateParam*, CreateFlags, DiskLibProgress&) const {
    return DiskLibError::NotSupported;
}

DiskLibError ExtentInterface::PrepareNativeSnapshot(Extent&, DiskLibExtentCreateParam*, CreateFlags,
                                                    DiskLibProgress&) const {
    return DiskLibError::NotSupported;
}

DiskLibError ExtentInterface::NativeSnapshot(Extent&, DiskLibExtentCreateParam*, CreateFlags, DiskLibProgress&,
                                             bool) const {
    return DiskLibError::NotSupported;
}

DiskLibError ExtentInterface::NativeRevert(Extent&, Extent&, DiskLibProgress&) const {
    return DiskLibError::NotSupported;
}

DiskLibError ExtentInterface::NativeCopyDiffs(Extent&, Extent&, Extent&, DiskLibProgress&) const {
    return DiskLibError::NotSupported;
}

DiskLibError ExtentInterface::NativeRefCountParent(Extent&, uint32_t*) const {
    return DiskLibError::NotSupported;
}

void Extent::RWv(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) {
    if (link.TransfersHeld(piece)) {
        if (const DiskLibError result = DoRWv(link, piece, token); result != DiskLibError::Async) {
            token.Complete(piece.numBytes(), result);
        }
    } else {
        link.Forward(*this, piece, token, PieceKind::Held);
    }
}

bool Extent::Locate(uint64_t, uint64_t, ExtentPlace*, bool*, bool*) {
    return false;
}

bool Extent::ReadFailed(const ExtentPlace&) {
    return false;
}

void Extent::Transfer(ExtentLink& link, const IOVec& piece, DiskLibAsyncToken& token) {
    if (const DiskLibError result = DoRWv(link, piece, token); result != DiskLibError::Async) {
        token.Complete(piece.numBytes(), result);
    }
}

bool Extent::PollIO() {
    return false;
}

DiskLibError Extent::SetPerformanceHint(PerformanceHint) {
    return kSuccess;
}

DiskLibError Extent::FlushMetadata() {
    return kSuccess;
}

DiskLibError Extent::Sync() {
    return kSuccess;
}

DiskLibError Extent::GetSpaceUsed(DiskLinkSpaceUsed*) const {
    return kSuccess;
}

std::string Extent::GetQuotedFileName() const {
    return {};
}

DiskLibError Extent::SetFileName(const std::string&) {
    return kSuccess;
}

DiskLibError Extent::GetGeometry(DescriptorLegacyInfo*) const {
    return DiskLibError::NotSupported;
}

DiskLibError Extent::SetAdapterType(const DescriptorLegacyInfo&) {
    return DiskLibError::NotSupported;
}

DiskLibError Extent::GetStats(ExtentStats* stats) const {
    *stats = {};
    return kSuccess;
}

DiskLibError Extent::GetFragmentation(ExtentFragmentation* fragmentation) {
    *fragmentation = {};
    return kSuccess;
}

uint64_t Extent::GetDataSectors() {
    return 0;
}

DiskLibError Extent::GetAllocatedChunks(uint64_t chunkSize, uint64_t, uint64_t count, BitVector* chunks) {
    chunks->SetRange(0, static_cast<uint32_t>(DivideRoundingUp(count, chunkSize)));
    return kSuccess;
}

DiskLibError Extent::GetAllocatedChunksEx(Extent&, uint64_t chunkSize, uint64_t start, uint64_t count,
                                          BitVector* chunks) {
    return Extent::GetAllocatedChunks(chunkSize, start, count, chunks);
}

DiskLibError Extent::Defragment(DiskLibProgress&, const std::string&) {
    return kSuccess;
}

DiskLibError Extent::Shrink(DiskLibProgress&, bool, ShrinkMode, const std::string&) {
    return kSuccess;
}

DiskLibError Extent::Unmap(uint64_t, uint64_t, DiskLibProgress&) {
    return kSuccess;
}

DiskLibError Extent::InvalidateGrains(uint64_t, const BitVector&, DiskLibProgress&) {
    return DiskLibError::Inval;
}

DiskLibError Extent::Check(DiskLibCheckResult*, std::unique_ptr<ExtentCheckState>*) {
    return kSuccess;
}

DiskLibError Extent::Repair(ExtentCheckState&) {
    return kSuccess;
}

DiskLibError Extent::CloneFileCopy(Extent&, DiskLibProgress&) {
    return DiskLibError::NotSupported;
}

DiskLibError Extent::AsyncOp() {
    return kSuccess;
}

}  // namespace morvantile
