/*
 * Registers an SQLite VFS that forwards to the default one, but serves page fetches on read-only
 * main databases from one memory mapping per file, shared by the connections of this process.
 * vfs_open places the default VFS's file behind its own and asks take_mapping for the mapping;
 * file_fetch then hands out pointers into it, and file_close gives it back through drop_mapping.
 * The registry finds mappings by device and inode and counts their users under one lock.
 * shared_map_vfs does the registration once and returns the name to open with, or null.
 */
#include "platform/sqlite_shared_map.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/sqlite.hpp"

namespace kovra::platform {

namespace {

constexpr const char* kName = "kovra-shared-map";
// The part of a file mapped, whatever its size then: mapped past its end,
// so a file that grows needs no new mapping; pages are handed out only
// below its end.
constexpr std::size_t kMapped = std::size_t{1} << 30;

// One database file's mapping, shared by the files open on it.
struct Mapping {
  // Device and inode identify the file, so different paths to the same file share one mapping.
  dev_t dev = 0;
  ino_t ino = 0;
  // Kept open so that file_fetch can ask for the size again.
  int fd = -1;
  // Set before the mapping enters the registry and unchanged until it is deleted, so fetches read
  // it without a lock.
  const std::uint8_t* base = nullptr;
  std::atomic<std::uint64_t> size{0};  // the file's, as last looked at
  std::mutex grow;                     // looking again
  int files = 0;                       // under the registry's lock
};

std::mutex registry_mu;
// Holds pointers because open files keep them too: a Mapping must not move when the vector grows.
std::vector<Mapping*> registry;

// Takes the mapping of the file at `path`, making it when none is held.
Mapping* take_mapping(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  // A null result is not an error for the caller: vfs_open carries on, with reads going through
  // the default VFS's file.
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Held across both the search and the mmap, so two threads opening the same file cannot each
  // make a mapping.
  std::lock_guard lock(registry_mu);
  for (Mapping* m : registry)
    if (m->dev == st.st_dev && m->ino == st.st_ino) {
      ::close(fd);
      ++m->files;
      return m;
    }
  // Takes 1 GiB of address space, not of memory. Touching a page wholly past the file's end raises
  // SIGBUS, which is why file_fetch compares with the size first. MAP_SHARED lets changes written
  // to the file show through.
  void* base = ::mmap(nullptr, kMapped, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto* m = new Mapping;
  m->dev = st.st_dev;
  m->ino = st.st_ino;
  m->fd = fd;
  m->base = static_cast<const std::uint8_t*>(base);
  m->size = static_cast<std::uint64_t>(st.st_size);
  m->files = 1;
  registry.push_back(m);
  return m;
}

// The caller must hold one count from take_mapping and no longer use any page fetched through its
// file: the last drop unmaps them all.
void drop_mapping(Mapping* m) {
  std::lock_guard lock(registry_mu);
  if (--m->files > 0) return;
  registry.erase(std::find(registry.begin(), registry.end(), m));
  ::munmap(const_cast<std::uint8_t*>(m->base), kMapped);
  ::close(m->fd);
  delete m;
}

// Ours first, the default VFS's file right after it.
struct File {
  // Must stay the first member: SQLite knows only this part, and the methods cast its pointer back
  // to File.
  sqlite3_file base;
  // Points into the same block of memory, just past this struct, so it is never freed on its own.
  sqlite3_file* real;
  Mapping* mapping;  // null: read through the default VFS's file alone
};

sqlite3_vfs* lower() {
  return static_cast<sqlite3_vfs*>(sqlite3_vfs_find(nullptr));
}
sqlite3_file* real_of(sqlite3_file* f) {
  return reinterpret_cast<File*>(f)->real;
}

int file_close(sqlite3_file* f) {
  File* file = reinterpret_cast<File*>(f);
  // The default VFS's file may have no methods if its open failed, and then there is nothing to
  // close.
  const int rc = file->real->pMethods ? file->real->pMethods->xClose(file->real) : SQLITE_OK;
  if (file->mapping) drop_mapping(std::exchange(file->mapping, nullptr));
  return rc;
}
// This and the plain forwards below pass on the default VFS's file instead of `f`, since its
// methods expect their own structure.
int file_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  return real_of(f)->pMethods->xRead(real_of(f), out, amount, offset);
}
int file_write(sqlite3_file* f, const void* in, int amount, sqlite3_int64 offset) {
  return real_of(f)->pMethods->xWrite(real_of(f), in, amount, offset);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int file_sync(sqlite3_file* f, int flags) {
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
// Locks are those of the default VFS, so they work against connections that do not use this one.
int file_lock(sqlite3_file* f, int level) {
  return real_of(f)->pMethods->xLock(real_of(f), level);
}
int file_unlock(sqlite3_file* f, int level) {
  return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int file_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
// A changed mmap size limit also lands on the default VFS's file; the extent of the shared mapping
// stays kMapped.
int file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int file_sector_size(sqlite3_file* f) {
  return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int file_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int file_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) {
  real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int file_shm_unmap(sqlite3_file* f, int remove) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}

// A page from the shared mapping when the file reaches past it; else none,
// and SQLite reads it through xRead. A file without one maps as it would.
int file_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  *out = nullptr;
  Mapping* m = reinterpret_cast<File*>(f)->mapping;
  if (!m) return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
  // Rules out negative values before the casts to unsigned below.
  if (offset < 0 || amount <= 0) return SQLITE_OK;
  const auto end = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(amount);
  // With 4096-byte pages, the one at offset 1073737728 ends exactly at 1 GiB and is still served;
  // the next one goes through xRead.
  if (end > kMapped) return SQLITE_OK;
  // The usual fetch ends within the known size and takes no lock. Say the size is 8192 and a page
  // ends at 12288: the file is looked at again, and if it is now 16384 long, that is stored, this
  // page is served and the next one skips the lock.
  if (end > m->size.load(std::memory_order_acquire)) {
    std::lock_guard lock(m->grow);
    struct stat st {};
    if (::fstat(m->fd, &st) != 0) return SQLITE_OK;
    m->size.store(static_cast<std::uint64_t>(st.st_size), std::memory_order_release);
    // Still past the end, so no pointer is given out.
    if (end > static_cast<std::uint64_t>(st.st_size)) return SQLITE_OK;
  }
  *out = const_cast<std::uint8_t*>(m->base + offset);
  return SQLITE_OK;
}
// The shared mapping stays as long as a file is open on it.
int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  // Has to test the same field as file_fetch: a page that came from the default VFS's xFetch must
  // go back to its xUnfetch, while pages of the shared mapping are not counted one by one.
  if (reinterpret_cast<File*>(f)->mapping) return SQLITE_OK;
  return real_of(f)->pMethods->xUnfetch(real_of(f), offset, page);
}

// Version 3 is what tells SQLite that the fetch methods exist. The entries are positional and must
// keep the order of sqlite3_io_methods.
const sqlite3_io_methods kMethods = {3,
                                     file_close,
                                     file_read,
                                     file_write,
                                     file_truncate,
                                     file_sync,
                                     file_size,
                                     file_lock,
                                     file_unlock,
                                     file_reserved,
                                     file_control,
                                     file_sector_size,
                                     file_characteristics,
                                     file_shm_map,
                                     file_shm_lock,
                                     file_shm_barrier,
                                     file_shm_unmap,
                                     file_fetch,
                                     file_unfetch};

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = reinterpret_cast<File*>(f);
  // SQLite calls xClose after a failed open if the methods are set, so they stay null until
  // everything has succeeded.
  file->base.pMethods = nullptr;
  file->mapping = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<std::uint8_t*>(f) + sizeof(File));
  sqlite3_vfs* below = static_cast<sqlite3_vfs*>(vfs->pAppData);
  const int rc = below->xOpen(below, name, file->real, flags, out_flags);
  if (rc != SQLITE_OK || !file->real->pMethods) return rc;
  if (file->real->pMethods->iVersion < 3) {
    // Without the methods forwarded here.
    file->real->pMethods->xClose(file->real);
    // As the methods are still null, SQLite will not close this file, so the default VFS's file
    // had to be closed here.
    return SQLITE_CANTOPEN;
  }
  // Journals, WAL files, temporary files and writable databases get no shared mapping and behave
  // as under the default VFS.
  if ((flags & SQLITE_OPEN_MAIN_DB) && (flags & SQLITE_OPEN_READONLY) && name) file->mapping = take_mapping(name);
  file->base.pMethods = &kMethods;
  return SQLITE_OK;
}

// The default VFS, stored in pAppData at registration. The wrappers below pass it as the first
// argument in place of `v`, because its methods expect their own VFS object.
sqlite3_vfs* below(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}
int vfs_delete(sqlite3_vfs* v, const char* name, int sync) {
  return below(v)->xDelete(below(v), name, sync);
}
int vfs_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return below(v)->xAccess(below(v), name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return below(v)->xFullPathname(below(v), name, n, out);
}
void* vfs_dl_open(sqlite3_vfs* v, const char* name) {
  return below(v)->xDlOpen(below(v), name);
}
void vfs_dl_error(sqlite3_vfs* v, int n, char* out) {
  below(v)->xDlError(below(v), n, out);
}
// A function taking the VFS, handle and symbol that returns a pointer to a function; the odd form
// is what xDlSym's type requires.
void (*vfs_dl_sym(sqlite3_vfs* v, void* handle, const char* symbol))() {
  return below(v)->xDlSym(below(v), handle, symbol);
}
void vfs_dl_close(sqlite3_vfs* v, void* handle) {
  below(v)->xDlClose(below(v), handle);
}
int vfs_randomness(sqlite3_vfs* v, int n, char* out) {
  return below(v)->xRandomness(below(v), n, out);
}
int vfs_sleep(sqlite3_vfs* v, int micros) {
  return below(v)->xSleep(below(v), micros);
}
int vfs_current_time(sqlite3_vfs* v, double* out) {
  return below(v)->xCurrentTime(below(v), out);
}
int vfs_last_error(sqlite3_vfs* v, int n, char* out) {
  return below(v)->xGetLastError(below(v), n, out);
}
// Can be forwarded without a check because shared_map_vfs refuses a default VFS that lacks it.
int vfs_current_time64(sqlite3_vfs* v, sqlite3_int64* out) {
  return below(v)->xCurrentTimeInt64(below(v), out);
}

}  // namespace

const char* shared_map_vfs() {
  // The initializer runs once, even with several threads calling; a null result is kept as well
  // and not tried again.
  static const char* name = [] {
    core::sqlite::initialize_library();
    sqlite3_vfs* base = lower();
    // The version is tested first, since a version 1 VFS has no such field to read.
    if (!base || base->iVersion < 2 || !base->xCurrentTimeInt64) return static_cast<const char*>(nullptr);
    // Static because SQLite keeps the pointer after registration.
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    // SQLite allocates this much per open file, room for both structures. With 8-byte pointers
    // File takes 24 bytes, so a default file of 120 bytes makes 144, with the inner one starting
    // at byte 24.
    vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kName;
    vfs.pAppData = base;
    vfs.xOpen = vfs_open;
    vfs.xDelete = vfs_delete;
    vfs.xAccess = vfs_access;
    vfs.xFullPathname = vfs_full_pathname;
    vfs.xDlOpen = vfs_dl_open;
    vfs.xDlError = vfs_dl_error;
    vfs.xDlSym = vfs_dl_sym;
    vfs.xDlClose = vfs_dl_close;
    vfs.xRandomness = vfs_randomness;
    vfs.xSleep = vfs_sleep;
    vfs.xCurrentTime = vfs_current_time;
    vfs.xGetLastError = vfs_last_error;
    vfs.xCurrentTimeInt64 = vfs_current_time64;
    // The 0 leaves the default VFS as it is, so a connection gets the shared mapping by asking for
    // this name. It also keeps lower() from finding this VFS as its own base.
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? kName : static_cast<const char*>(nullptr);
  }();
  return name;
}

}  // namespace kovra::platform
