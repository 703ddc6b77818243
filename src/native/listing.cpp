/*
 * Opens directories as DirHandle listings, by path or from a descriptor, and throws OsError
 * carrying the errno and path on failure. next_entry then walks a listing's entries and skips "."
 * and "..".
 */
#include "quillo/native/listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quillo/native/errors.hpp"

namespace quillo::native {

DirHandle open_listing(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) throw OsError(errno, path);
  return DirHandle(dir);
}

DirHandle listing_of(int fd, const std::string& path) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // errno is saved before close, because close can overwrite it. The descriptor is closed here
    // because fdopendir failed and nothing else owns it.
    const int saved = errno;
    ::close(fd);
    throw OsError(saved, path);
  }
  return DirHandle(dir);
}

DirHandle listing_at(int fd, const std::string& path) {
  // A second descriptor for the same directory is opened, so the caller's fd stays open while the
  // listing owns its own copy.
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) throw OsError(errno, path);
  return listing_of(own, path);
}

const dirent* next_entry(DIR* dir, const std::string& folder) {
  for (;;) {
    // readdir returns null both at the end of the listing and on error. Only a changed errno tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throw OsError(errno, folder);
      return nullptr;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    return entry;
  }
}

}  // namespace quillo::native
