/*
 * Declares a PhotoLibrary bound at construction to one filesystem location, which it keeps for its
 * lifetime; the location is taken by value and moved into the member.
 */
#pragma once
#include "platform/photolibrary.h"
namespace jiyu::platform {
class SqlitePhotoLibrary final : public PhotoLibrary {
public:
    explicit SqlitePhotoLibrary(std::filesystem::path location) : location_(std::move(location)) {}
    static std::filesystem::path defaultLocation() { return "/tmp/x"; }
    void requestAuthorization(PhotoAccessLevel, AuthorizationHandler) override {}
    void performChanges(ChangeBlock, ChangeCompletion) override {}
private:
    std::filesystem::path location_;
};
}
