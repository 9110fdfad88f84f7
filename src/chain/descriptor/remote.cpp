/*
 * Reads the descriptor of a disk behind a URL and redirects its extent lines to URLs. One fetch of
 * the file's beginning has to supply everything: its length decides whether the bytes are a
 * descriptor or a sparse extent, and for an extent the header says where the embedded descriptor
 * lies. The stored bytes are then handed back with their kind, for the caller to decrypt or parse.
 * Extent lines are rewritten separately, one at a time.
 */
#include "chain/descriptor/remote.h"

#include <algorithm>

#include "base/log.h"
#include "chain/descriptor/line_reader.h"
#include "chain/descriptor/package.h"
#include "chain/descriptor/source.h"
#include "extent/disk_name.h"
#include "extent/error_conversion.h"
#include "extent/settings.h"
#include "file/path.h"

namespace morvantile {
namespace {

constexpr const char* kCaller = "DescriptorHandleHttpDisk";

// One request fetches this much. A shorter file is a descriptor, any other a sparse extent that holds one.
constexpr uint64_t kFetchSize = 20 * kKiB;

// `format` must take three arguments in this order: the caller's name, the error's text and its
// code. Success logs nothing and is converted as well, so each call can be wrapped in
// `RETURN_IF_ERROR`.
DiskLibError Report(ObjLibError error, std::string_view format) {
    if (Failed(error)) {
        Log(format, kCaller, ObjLib_Err2String(error), error);
    }
    return DiskLib_MakeErrorFromObjLib(error);
}

DiskLibError FetchBeginning(const std::string& url, Bytes* beginning) {
    ObjLibHandle object;
    const ObjLibOpenParams params{.path = url, .flags = FileIOOpenFlag::Read, .manager = kDiskLibSettings.httpManager};
    RETURN_IF_ERROR(
        Report(ObjLib_Open(params, &object), "DISKLIB-DSCPTR: %s: failed to open remote HTTP disk: %s (%x)\n"));
    uint64_t size = 0;
    RETURN_IF_ERROR(
        Report(ObjLib_GetSize(object, &size), "DISKLIB-DSCPTR: %s: failed to get size of remote HTTP disk: %s (%x)\n"));
    // A file of 3000 bytes is read whole; one of a megabyte gives its first 20480 bytes.
    beginning->resize(std::min(size, kFetchSize));
    RETURN_IF_ERROR(Report(ObjLib_ReadExact(object, *beginning, 0),
                           "DISKLIB-DSCPTR: %s: failed to do HTTP read on remoted disk: %s (%x)\n"));
    return DescriptorCloseObject(kCaller, &object);
}

}  // namespace

DiskLibError DescriptorHandleHttpDisk(DescriptorInfo* descriptor, Bytes* content) {
    Bytes beginning;
    RETURN_IF_ERROR(FetchBeginning(descriptor->fileName, &beginning));

    DescriptorArea& area = descriptor->area;
    area = {0, beginning.size()};
    // A full buffer is the sign of a sparse extent, so a file of exactly 20480 bytes counts as one
    // too, and 20479 bytes are taken as a descriptor.
    if (beginning.size() == kFetchSize) {
        SparseExtentHeader header;
        if (Failed(SparseExtentReadHeader(beginning, &header))) {
            Log("DISKLIB-DSCPTR: %s: The remote file is neither a descriptor nor a sparse extent.\n", __func__);
            return DiskLibError::InvalidDisk;
        }
        // The limit is what was fetched, not the size of the remote file, so a descriptor that
        // reaches further is refused. This keeps the `subspan` below within the buffer.
        RETURN_IF_ERROR(DescriptorEmbeddedArea(header, beginning.size(), &area));
        if (!area.IsEmbedded()) {
            // There is no text to hand back, so `content` stays as it was.
            descriptor->kind = DescriptorKind::BareSparse;
            return kSuccess;
        }
    }

    const ByteView stored = ByteView(beginning).subspan(area.offset, area.size);
    content->assign(stored.begin(), stored.end());
    descriptor->kind = DescriptorIsEncDescBuf(stored) ? DescriptorKind::Encrypted : DescriptorKind::Normal;
    return kSuccess;
}

DiskLibError DescriptorResolveRemoteLine(ExtentType type, std::string_view directoryUrl, std::string* rest) {
    std::string url;
    RETURN_IF_ERROR(DescriptorExtractExtentName(*rest, &url));
    if (!DiskLibIsHttpUrl(url)) {
        // A full path loses its directories. With U as `directoryUrl`, both `a` and `/x/a` become
        // `U/a`.
        url = Str_Format("%s/%s", directoryUrl, File_IsFullPath(url) ? File_GetDirAndBase(url).base : url);
    }
    std::string resolved = Str_Format("\"%s\"", url);

    // Only the offset is kept: further fields could name a local drive by its identifier.
    if (type == ExtentType::Flat) {
        // `fields` points into the old `*rest`, which is why that is replaced only at the end. For
        // a flat extent `"a" 128 x` keeps 128, and `"a"` alone gets 0.
        std::string_view fields = SkipBlanks(std::string_view(*rest).substr(rest->rfind('"') + 1));
        resolved += Str_Format(" %s", fields.empty() ? "0" : TakeWord(&fields));
    }
    *rest = std::move(resolved);
    return kSuccess;
}

}  // namespace morvantile
