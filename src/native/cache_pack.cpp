#include "quillo/native/cache_pack.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "quillo/native/errors.hpp"
#include "quillo/native/gzip_writer.hpp"
#include "quillo/native/locale.hpp"
#include "quillo/native/removal.hpp"
#include "quillo/native/tar_writer.hpp"

namespace quillo::native {
namespace {

PackFailure failure_of(std::exception_ptr error) {
  PackFailure failure;
  try {
    std::rethrow_exception(error);
  } catch (const OsError& e) {
    failure.error_number = e.error_number();
    failure.path = e.path();
    failure.message = e.what();
  } catch (const std::exception& e) {
    failure.message = e.what();
  } catch (...) {
    failure.message = "unknown failure";
  }
  return failure;
}

}  // namespace

std::string default_member_name(const std::string& path) {
  const auto start = path.find_first_not_of('/');
  return start == std::string::npos ? std::string() : path.substr(start);
}

std::optional<PackFailure> pack_cache_archive(const std::string& archive_path,
                                              const std::vector<PackSource>& sources,
                                              const PackOptions& options) {
  // libarchive converts names through this thread's locale; the process's may be "C".
  ScopedUtf8Locale utf8;
  // A cache folder that an import replaces meanwhile is removed only once this packing ended, so
  // the archive holds the folder as it was when the walk reached it.
  const TreeWalk walk;

  const int fd =
      ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return failure_of(std::make_exception_ptr(OsError(errno, archive_path)));

  std::exception_ptr error;
  {
    std::unique_ptr<ParallelGzipWriter> gzip;
    try {
      GzipOptions gzip_options;
      gzip_options.threads = options.threads;
      gzip = std::make_unique<ParallelGzipWriter>(fd_sink(fd, archive_path), gzip_options);
      {
        TarWriter tar([&gzip](const char* data, std::size_t size) { gzip->write(data, size); });
        for (const PackSource& source : sources) {
          if (!source.failure.empty()) throw PackError(source.failure);
          tar.add_tree(source.path, source.member);
        }
        tar.close();
      }
      gzip->finish();
    } catch (...) {
      error = std::current_exception();
      // The members written so far stay readable: end the gzip stream properly.
      if (gzip) {
        try {
          gzip->finish();
        } catch (...) {
        }
      }
    }
  }  // the compressing threads are joined here
  if (::close(fd) != 0 && !error) error = std::make_exception_ptr(OsError(errno, archive_path));
  if (error) return failure_of(error);
  return std::nullopt;
}

}  // namespace quillo::native
