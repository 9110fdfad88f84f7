/*
 * Turns a path into a filled descriptor and, if asked, open extents. DescriptorOpen runs one
 * OpenJob, which first settles the kind, from the path for remote, plug-in and connection names
 * and from the content for local files. Kinds with a text are then read, decrypted if need be, and
 * parsed, after which the extents are opened from the lines; the others build their descriptor
 * from what they open. The object is closed before that last step, and the descriptor and the data
 * key reach the caller only after all of it succeeded.
 */
#include "chain/descriptor/open.h"

#include "base/log.h"
#include "chain/descriptor/builders.h"
#include "chain/descriptor/extent_opener.h"
#include "chain/descriptor/legacy_text.h"
#include "chain/descriptor/package.h"
#include "chain/descriptor/parse.h"
#include "chain/descriptor/remote.h"
#include "chain/descriptor/source.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"

namespace morvantile {
namespace {

class OpenJob {
public:
    OpenJob(const std::string& path, OpenFlags flags, const DescriptorKeys& keys, ExtentList* extents)
        : flags_(flags), keys_(keys), extents_(extents) {
        descriptor.fileName = path;
    }

    DiskLibError Run();

    DescriptorInfo descriptor;
    CryptoDataKeyRef dataKey;

private:
    DiskLibError DescriptorOpenInt();
    DiskLibError OpenLocalFile();
    DiskLibError DetectByContent();
    DiskLibError DetectBinary();
    DiskLibError FindEmbeddedDescriptor(uint64_t fileSize);

    bool HasText() const;
    DiskLibError ReadText();
    DiskLibError DescriptorOpenNormal();
    DiskLibError DescriptorOpenEncrypted();
    DiskLibError Parse(DescriptorLineReader reader);
    DiskLibError Build();
    DiskLibError BuildPluginDisk();

    OpenFlags flags_;
    DescriptorKeys keys_;
    ExtentList* extents_;
    ObjLibHandle object_;  // a local file, from its detection until its text is read
    Bytes content_;        // a package, or the text of a remote disk
    LegacyTextForm legacyForm_ = LegacyTextForm::Files;
};

DiskLibError OpenJob::Run() {
    RETURN_IF_ERROR(DescriptorOpenInt());
    const bool probing = flags_.Has(OpenFlag::Probe);
    // A probe skips the text, so it needs no keys even for an encrypted descriptor.
    if (!probing && HasText()) {
        RETURN_IF_ERROR(ReadText());
    }
    RETURN_IF_ERROR(DescriptorCloseObject("DescriptorOpen", &object_));

    if (probing) {
        return kSuccess;
    }
    if (!HasText()) {
        return Build();
    }
    return extents_ != nullptr ? DescriptorOpenExtents(descriptor, flags_, dataKey, keys_.userRing, extents_)
                               : kSuccess;
}

// Finds the descriptor's kind and area.
DiskLibError OpenJob::DescriptorOpenInt() {
    const std::string& path = descriptor.fileName;
    if (DiskLibIsHttpUrl(path)) {
        if (!flags_.Has(OpenFlag::ReadOnly)) {
            Log("DISKLIB-DSCPTR: %s: Http disks should be opened in read-only mode.\n", __func__);
            return DiskLibError::Inval;
        }
        return DescriptorHandleHttpDisk(&descriptor, &content_);
    }
    // A plug-in's own names may look like connection strings.
    if (DiskLibPluginDiskRef plugin = DiskLibPluginDisk_FindByPath(path)) {
        descriptor.kind = DescriptorKind::Plugin;
        descriptor.pluginDisk = std::move(plugin);
        return kSuccess;
    }
    if (DiskLibIsConnectionString(path)) {
        descriptor.kind = DescriptorKind::Nbd;
        return kSuccess;
    }
    // Http URLs and plug-in names with a scheme have returned by now, so a scheme that is left
    // belongs to nobody. Moved further up, this test would refuse those too.
    if (path.find("://") != std::string::npos) {
        Log("DISKLIB-DSCPTR: %s: Attempt to open non-existent plugin %s.\n", __func__, descriptor.PrintableName());
        return DiskLibError::FileNotFound;
    }
    RETURN_IF_ERROR(OpenLocalFile());
    return DetectByContent();
}

// The first open waits for a writer to leave. A link then trades that shared lock for its own before it reads anything:
// a text read earlier could miss what another opener stores in between, and would later be written over it.
DiskLibError OpenJob::OpenLocalFile() {
    RETURN_IF_ERROR(DescriptorOpenObject(descriptor.fileName, flags_, &object_));
    // Without extents nothing may stay locked, and a probe reads no text that could go stale, so
    // both keep the first handle.
    if (extents_ == nullptr || !flags_.Has(OpenFlag::Lock) || flags_.Has(OpenFlag::Probe)) {
        return kSuccess;
    }
    RETURN_IF_ERROR(DescriptorCloseObject("DescriptorOpenInt", &object_));
    RETURN_IF_ERROR(DescriptorLockFile(descriptor, flags_));
    return DescriptorOpenObject(descriptor.fileName, flags_.Without(OpenFlag::Lock), &object_);
}

DiskLibError OpenJob::DetectByContent() {
    if (const std::optional<DescriptorKind> kind = ProbeGuestOwnedFormats(object_, descriptor.fileName)) {
        descriptor.kind = *kind;
        return kSuccess;
    }
    DescriptorLineReader reader(object_);
    if (DescriptorBeginsWithVersion(reader)) {
        descriptor.kind = DescriptorKind::Normal;
        return kSuccess;
    }
    // A failed read can also make the version test come out false. Returning its error here keeps
    // an unreadable file from being taken for one of an unknown format.
    RETURN_IF_ERROR(reader.error());

    if (DescriptorIsLegacy(object_, &legacyForm_)) {
        descriptor.kind = DescriptorKind::LegacyText;
        return kSuccess;
    }
    return DetectBinary();
}

DiskLibError OpenJob::DetectBinary() {
    uint64_t size = 0;
    RETURN_IF_ERROR(DiskLib_MakeErrorFromObjLib(ObjLib_GetSize(object_, &size)));
    if (const std::optional<DescriptorKind> kind = ProbeExtentFormats(object_, descriptor.fileName)) {
        descriptor.kind = *kind;
        return *kind == DescriptorKind::BareSparse ? FindEmbeddedDescriptor(size) : kSuccess;
    }
    // What no probe knew can only be an encrypted package that fills the whole file, so the area
    // runs from 0 to its size. If that test fails too, the job ends with InvalidDisk, and the kind
    // set here never reaches the caller.
    descriptor.kind = DescriptorKind::Encrypted;
    descriptor.area = {0, size};
    return DescriptorIsEncDescObj(object_, descriptor.area) ? kSuccess : DiskLibError::InvalidDisk;
}

DiskLibError OpenJob::FindEmbeddedDescriptor(uint64_t fileSize) {
    SparseExtentHeader header;
    RETURN_IF_ERROR(SparseExtentReadHeader(object_, 0, &header));
    RETURN_IF_ERROR(DescriptorEmbeddedArea(header, fileSize, &descriptor.area));
    // An embedded area turns the sparse file into a kind with a text, so Run reads its descriptor
    // from there. Without one the kind stays BareSparse, which a probe reports and Build refuses.
    if (descriptor.area.IsEmbedded()) {
        descriptor.kind =
            DescriptorIsEncDescObj(object_, descriptor.area) ? DescriptorKind::Encrypted : DescriptorKind::Normal;
    }
    return kSuccess;
}

// Run uses this to choose between ReadText and Build, so a new kind that has a text must be listed
// here.
bool OpenJob::HasText() const {
    return descriptor.kind == DescriptorKind::Normal || descriptor.kind == DescriptorKind::Encrypted ||
           descriptor.kind == DescriptorKind::LegacyText;
}

DiskLibError OpenJob::ReadText() {
    if (descriptor.kind == DescriptorKind::LegacyText) {
        return DescriptorOpenLegacy(object_, legacyForm_, &descriptor);
    }
    return descriptor.kind == DescriptorKind::Encrypted ? DescriptorOpenEncrypted() : DescriptorOpenNormal();
}

DiskLibError OpenJob::DescriptorOpenNormal() {
    // A remote disk has no object_; its text came into content_ during detection. For a plain
    // local file the area is not embedded, and the reader takes the whole object.
    return object_ ? Parse(DescriptorLineReader(object_, descriptor.area))
                   : Parse(DescriptorLineReader(AsText(content_)));
}

DiskLibError OpenJob::DescriptorOpenEncrypted() {
    if (keys_.userRing == nullptr) {
        return DiskLibError::NeedKey;
    }
    // A remote package is in content_ already. A local one is read into it here, so both are
    // decrypted from the same place.
    if (object_) {
        if (const DiskLibError error = DescriptorReadEncDescFromObj(object_, descriptor.area, &content_);
            Failed(error)) {
            Log("DISKLIB-DSCPTR:%s: DescriptorReadEncDescFrom%s failed\n", __func__, "File");
            return error;
        }
    }
    // This owns the plain text that the reader only borrows, so parsing must end before the method
    // returns.
    SecretBytes text;
    RETURN_IF_ERROR(DescriptorFileDecrypt(content_, *keys_.userRing, &descriptor.packageKeySafe.emplace(), &text));
    return Parse(DescriptorLineReader(AsText(text)));
}

// The reader can be neither copied nor moved. Callers pass a temporary, which is built directly in
// this parameter.
DiskLibError OpenJob::Parse(DescriptorLineReader reader) {
    return DescriptorParseNormal(reader, flags_, keys_, &descriptor, &dataKey);
}

DiskLibError OpenJob::Build() {
    if (descriptor.kind == DescriptorKind::Plugin) {
        return BuildPluginDisk();
    }
    if (descriptor.kind == DescriptorKind::BareSparse) {
        return DiskLibError::InvalidDisk;
    }
    if (extents_ != nullptr) {
        return DescriptorBuildFromExtents(descriptor, flags_, extents_);
    }
    // Only open extents can tell what belongs in the descriptor, even when the caller does not want them.
    ExtentList unwanted;
    RETURN_IF_ERROR(DescriptorBuildFromExtents(descriptor, flags_, &unwanted));
    // These extents were opened only for what they tell, so they are closed again, and the lock
    // goes back because nothing may stay locked for a caller without extents.
    RETURN_IF_ERROR(DiskLinkCloseExtents(&unwanted));
    return DiskLib_MakeErrorFromFileIO(FileIO_Unlock(descriptor.lock));
}

// The plug-in describes its disk: one extent of all its sectors, and no parent.
DiskLibError OpenJob::BuildPluginDisk() {
    std::unique_ptr<Extent> extent;
    // The open fills ddb, and the rest comes from the plug-in's info: a capacity of 2048 gives a
    // single extent line of 2048 sectors.
    RETURN_IF_ERROR(DiskLibPluginDiskOpen(descriptor.pluginDisk, flags_, &descriptor.ddb, &extent));
    const MorvantilePluginDiskInfo& info = descriptor.pluginDisk->info();
    descriptor.extents.push_back(
        {.type = ExtentType::Plugin, .access = ExtentAccess::ReadWrite, .length = info.capacity, .rest = {}});
    descriptor.createType = DiskLibCreateType::Plugin;
    descriptor.cid = info.cid;
    descriptor.parentCid = kNoParentCid;
    if (extents_ != nullptr) {
        extents_->push_back(std::move(extent));
        return kSuccess;
    }
    // Nobody takes the extent, so it is closed here, and a failure to close fails the whole open.
    return extent->Close();
}

}  // namespace

DiskLibError DescriptorOpen(const std::string& path, OpenFlags flags, const DescriptorKeys& keys,
                            DescriptorInfo* descriptor, ExtentList* extents, CryptoDataKeyRef* dataKey) {
    OpenJob job(path, flags, keys, extents);
    RETURN_IF_ERROR(job.Run());
    *descriptor = std::move(job.descriptor);
    if (dataKey != nullptr) {
        *dataKey = std::move(job.dataKey);
    }
    return kSuccess;
}

}  // namespace morvantile
