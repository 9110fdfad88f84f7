// Stand-ins for the storage that the library knows by name only: an object store and an HTTP server.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/status.h"
#include "storage/objlib/backend.h"
#include "storage/objlib/objlib.h"
#include "support/temp_dir.h"

namespace morvantile::test {

// The "Http" manager: serves "http://host/name" from the file "name" of a directory. Give it to AIOMgr_AddMgr.
class StandInHttp : public AIOMgr {
public:
    explicit StandInHttp(std::string directory) : directory_(std::move(directory)) {}

    std::string_view name() const override { return kAIOMgrHttp; }
    AIOMgrError Open(const std::string& url, FileIOOpenFlags flags, FileIOOpenAction action,
                     std::unique_ptr<AIOMgrHandle>* handle) override {
        const size_t host = url.find("//") + 2;
        return AIOMgr_Open(directory_ + url.substr(url.find('/', host)), flags, action, kAIOMgrSimple, handle);
    }

private:
    std::string directory_;
};

// While one lives it is the Skein store, and keeps the object "skein://name" in the file "name" of its own directory.
// Derive from it for further operations.
class StandInStore : public ObjLibBackend {
public:
    StandInStore() { ObjLib_SetStoreBackend(ObjLibObjType::Skein, this); }
    ~StandInStore() override { ObjLib_SetStoreBackend(ObjLibObjType::Skein, nullptr); }

    TempDir objects;
    // The store is the default for paths that begin with this, unless it is empty.
    std::string volume;
    ObjLibError finalizeAnswer = kObjLibUnsupported;
    ObjLibError unlinkAnswer;

    std::string FileOf(const std::string& id) const { return objects / id.substr(kPrefix.size()); }

    bool IsDefaultFor(const std::string& directory) override {
        return !volume.empty() && directory.starts_with(volume);
    }
    bool CanClone() override { return true; }
    bool Exists(const std::string& id) override { return std::filesystem::exists(FileOf(id)); }
    ObjLibError FinalizeCreation(const std::string&, const ObjLibExtParams*) override { return finalizeAnswer; }

    ObjLibError Create(ObjLibCreateParams* params) override {
        params->path = NewId();
        WriteFile(FileOf(params->path), Bytes(params->size));
        return {};
    }

    ObjLibError Open(const ObjLibOpenParams& params, std::unique_ptr<ObjLibObject>* object) override {
        if (params.flags.HasAll(kObjLibOpenNoIO)) {
            *object = std::make_unique<CloneSource>(*this, params);
            return {};
        }
        return ObjLib_GetBackend(ObjLibObjType::File)
            .Open({.path = FileOf(params.path), .flags = params.flags}, object);
    }

    ObjLibError Unlink(const std::string& id, ObjLibUnlinkFlags, const std::string&) override {
        RETURN_IF_ERROR(unlinkAnswer);
        return std::filesystem::remove(FileOf(id)) ? ObjLibError() : ObjLibErrorClass::InvalidObjectId;
    }

private:
    static constexpr std::string_view kPrefix = "skein://";

    class CloneSource : public ObjLibObject {
    public:
        CloneSource(StandInStore& store, const ObjLibOpenParams& params)
            : ObjLibObject(params.flags), store_(store), id_(params.path) {}

        ObjLibError Close() override { return {}; }
        ObjLibError Clone(ObjLibCloneRequest* request) override {
            request->newId = store_.NewId();
            WriteFile(store_.FileOf(request->newId), ReadFile(store_.FileOf(id_)));
            return {};
        }

    private:
        StandInStore& store_;
        std::string id_;
    };

    std::string NewId() { return std::string(kPrefix) + std::to_string(++lastNumber_); }

    int lastNumber_ = 0;
};

}  // namespace morvantile::test
