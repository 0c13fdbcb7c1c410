/*
 * Packs files and folders into a zip archive and unpacks one below a destination folder, using
 * libzip. Packing checks every source, reserves a free archive name, queues entries through
 * Writer, and reads the file contents only when the archive is finished. Unpacking first checks
 * the entry count and declared sizes, then writes each entry to a temporary name and renames it
 * into place. Small owner classes release the library's handles on every way out.
 */
#include "fsx/zip.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "fsx/ops.hpp"
#include "platform/file_ops.hpp"

namespace kovra::fsx {

namespace fs = std::filesystem;
using platform::EntryKind;

namespace {

// 1980-01-01 00:00:00 in MS-DOS form: the earliest time an entry can hold.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
// The largest value a 32-bit size field can hold marks ZIP64, so a file of exactly this many bytes
// is refused too.
constexpr uint64_t kZip32Limit = 0xFFFFFFFFull;  // no ZIP64

// The end record of an archive without entries.
constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// An archive being written: entries counted, closed once.
class Writer {
 public:
  // Takes over `za`: it must not be closed or discarded elsewhere.
  Writer(zip_t* za, fs::path path) : za_(za), path_(std::move(path)) {}
  ~Writer() {
    // Reached with a handle only when finish was not called; the queued changes are then dropped
    // and nothing is written.
    if (za_ != nullptr) zip_discard(za_);
  }

  Status add_dir(const std::string& name) {
    // The library adds a trailing "/" to the name, the mark by which unzip_into recognises a
    // folder.
    zip_int64_t index = zip_dir_add(za_, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) return fail(zip_strerror(za_));
    ++entries_;
    return stamp(index, S_IFDIR | 0755);
  }

  Status add_file(const fs::path& file, const std::string& name) {
    // Read from its path when the archive is finished, one file at a time.
    zip_source_t* source = zip_source_file_create(file.c_str(), 0, -1, nullptr);
    if (source == nullptr) return fail(zip_strerror(za_));
    zip_int64_t index = zip_file_add(za_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // A successful add hands the source to the archive, so it may be freed here only after a
      // failed one.
      zip_source_free(source);
      return fail(zip_strerror(za_));
    }
    ++entries_;
    if (zip_set_file_compression(za_, index, ZIP_CM_DEFLATE, 6) != 0) return fail(zip_strerror(za_));
    return stamp(index, S_IFREG | 0644);
  }

  // Writes the central directory. An archive without entries, which the
  // library would delete, is written as the bare end record.
  Status finish() {
    // Cleared first, so the destructor cannot discard the handle a second time.
    zip_t* za = std::exchange(za_, nullptr);
    if (entries_ == 0) {
      zip_discard(za);
      return platform::replace_file_locked(path_, std::string_view(kEmptyArchive, sizeof kEmptyArchive),
                                           [] { return Status{}; });
    }
    if (zip_close(za) != 0) {
      std::string text = zip_strerror(za);
      // A failed close leaves the archive open, so it still has to be discarded. The text is taken
      // before that, as it belongs to the handle.
      zip_discard(za);
      return fail(std::move(text));
    }
    return {};
  }

 private:
  // Each entry gets the same time and a mode fixed by its kind, so neither the times nor the
  // permissions of the sources reach the archive. The mode sits in the upper 16 bits: 0100644 is
  // 0x81A4 and is stored as 0x81A40000, which file_mode shifts back.
  Status stamp(zip_int64_t index, uint32_t mode) {
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_file_set_dostime(za_, i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, mode << 16) != 0)
      return fail(zip_strerror(za_));
    return {};
  }

  zip_t* za_;
  fs::path path_;
  // Counts folders as well as files; zero makes finish write the bare end record.
  uint64_t entries_ = 0;
};

Status add_source(Writer& writer, const std::string& src, std::string entry_name) {
  // An explicit stack instead of recursion, so deep folders cost heap and not call stack. Each
  // element pairs a path on disk with its name in the archive.
  std::vector<std::pair<fs::path, std::string>> stack{{fs::path(src), std::move(entry_name)}};
  while (!stack.empty()) {
    auto [path, name] = std::move(stack.back());
    stack.pop_back();
    // Links are not followed, so a source that is itself a link adds no entry; if it is the only
    // source, the archive comes out empty.
    auto st = platform::stat_entry(path, false);
    if (!st) return fail(system_error_text(st.error()));
    if (st->kind == EntryKind::kDirectory) {
      KOVRA_TRY(writer.add_dir(name));
      std::error_code ec;
      fs::directory_iterator it(path, ec);
      if (ec) return fail(system_error_text(ec.value()));
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Names are joined with "/" whatever the depth: file b in folder a of source s is stored
        // as "s/a/b".
        stack.emplace_back(it->path(), name + "/" + core::utf8_lossy(it->path().filename().native()));
      }
      // A failed increment can end the loop through its condition as well as through the break, so
      // the code is tested once more here.
      if (ec) return fail(system_error_text(ec.value()));
    } else if (st->kind == EntryKind::kRegular) {
      if (st->size >= kZip32Limit) return fail(fmt::format("文件超过 4 GiB，无法写入 zip: {}", path_text(path)));
      KOVRA_TRY(platform::open_regular_for_read(path));  // readable now, or its system error text
      KOVRA_TRY(writer.add_file(path, name));
    }
    // Links, FIFOs, sockets and devices are left out.
  }
  return {};
}

// Reserves the archive's name with an exclusive create, so nothing that
// appears meanwhile is overwritten.
Result<fs::path> reserve_archive(const fs::path& parent, std::string_view name) {
  // Each round looks for a free name and then tries to create it. Losing that race gives EEXIST
  // and another round, eleven tries at most; any other error ends at once.
  for (int attempt = 0;; ++attempt) {
    fs::path archive = unique_target_name(parent, name);
    auto made = platform::create_file_exclusive(archive);
    if (made) return archive;
    if (made.error() != EEXIST || attempt == 10) return fail(system_error_text(made.error()));
  }
}

bool is_dir_source(const std::string& src) {
  auto st = platform::stat_entry(fs::path(src), false);
  return st && st->kind == EntryKind::kDirectory;
}

}  // namespace

// All sources and the destination are checked before the archive's name is reserved, so a refusal
// here leaves nothing on disk.
Result<std::string> zip_paths(const Root& root, const std::vector<std::string>& paths, std::string_view dest) {
  for (const std::string& src : paths) {
    KOVRA_TRY(check_not_disk_root(src));
    KOVRA_TRY(root.check(src, Root::Follow::kEntry));
    if (!platform::stat_entry(fs::path(src), true)) return fail(fmt::format("源不存在: {}", src));
  }
  KOVRA_TRY(root.check(dest, Root::Follow::kEntry));
  auto parent = parent_of(dest);
  if (!parent) return fail("目标路径无父目录");
  auto parent_stat = platform::stat_entry(*parent, true);
  if (!parent_stat || parent_stat->kind != EntryKind::kDirectory)
    return fail(fmt::format("目标目录不存在: {}", path_text(*parent)));
  auto name = last_name(dest);
  if (!name) return fail("目标不是文件路径");
  // The archive must not be part of what it packs.
  std::error_code ec;
  // Canonical paths are compared, so a link or ".." in the destination cannot hide that
  // "/p/a/out.zip" lies in the source "/p/a".
  const fs::path real_parent = fs::canonical(*parent, ec);
  for (const std::string& src : paths) {
    // Files and links are not walked, so they cannot contain the archive.
    if (!is_dir_source(src)) continue;
    std::error_code src_ec;
    const fs::path real_src = fs::canonical(fs::path(src), src_ec);
    if (!ec && !src_ec && lies_within(real_parent, real_src)) return fail("压缩包不能放在要压缩的文件夹内");
  }

  const fs::path archive = KOVRA_TRY(reserve_archive(*parent, core::utf8_lossy(*name)));
  int code = 0;
  // The reserved name already exists as an empty file; ZIP_TRUNCATE makes the library disregard
  // its content and start anew.
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return fail(zip_code_text(code));
  Writer writer(za, archive);
  Status added;
  for (const std::string& src : paths) {
    // A source such as "/a/.." passes the disk-root rule but has no name to store it under, and
    // fails here.
    auto entry = last_name(src);
    if (!entry) {
      added = fail("无法获取名称");
      break;
    }
    // Entries are named after the last component alone, so "/x/a.txt" and "/y/a.txt" collide as
    // "a.txt". The library refuses the second, and the archive is removed.
    added = add_source(writer, src, core::utf8_lossy(*entry));
    if (!added) break;
  }
  // A file that cannot be read fails the whole archive (the files are read
  // as it is finished), and a failed archive is not left behind.
  Status finished = added ? writer.finish() : Status{};
  if (!added || !finished) {
    std::error_code removed;
    fs::remove(archive, removed);
    return fail(!added ? added.error() : finished.error());
  }
  return path_text(archive);
}

// Resolves an entry name to plain components, or to none when it would leave the destination.
// "./a//b" gives a, b; "a/../b" gives b; "a/../../b" and "C:x" give none. Both kinds of slash
// separate.
std::optional<std::vector<std::string>> safe_entry_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.starts_with('/') || name.starts_with('\\')) return std::nullopt;
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
  if (drive) return std::nullopt;
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t end = name.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(i, end - i);
    i = end + 1;
    // A trailing slash makes an empty part, so folder entries give the same components as files.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With nothing left to step back from, ".." would climb above the destination.
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.emplace_back(part);
  }
  return out;
}

namespace {

class Reader {
 public:
  explicit Reader(zip_t* za) : za_(za) {}
  // Nothing is changed while reading, so the archive is discarded and not closed with a write.
  ~Reader() { zip_discard(za_); }
  zip_t* get() const { return za_; }

 private:
  zip_t* za_;
};

// Must end before the Reader it came from; unzip_into keeps it inside the loop, so each entry is
// closed before the next is opened.
class EntryFile {
 public:
  explicit EntryFile(zip_file_t* f) : f_(f) {}
  ~EntryFile() { zip_fclose(f_); }
  zip_file_t* get() const { return f_; }

 private:
  zip_file_t* f_;
};

std::string limit_text(const UnzipLimits& limits) {
  return fmt::format("zip 内容超出上限（最多 {} 个条目、{} 字节）", limits.max_entries, limits.max_total_bytes);
}

// 0755 for an executable regular file of a Unix archive, else 0644 (links,
// devices and set-id bits never come through).
mode_t file_mode(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0 || opsys != ZIP_OPSYS_UNIX)
    return 0644;
  // Attributes 0x81ED0000 give 0100755, a regular file with execute bits, and so 0755. Other
  // permission bits are not taken over.
  const mode_t mode = attributes >> 16;
  return S_ISREG(mode) && (mode & 0111) != 0 ? 0755 : 0644;
}

Result<platform::DirHandle> open_below(const platform::DirHandle& dest, const std::vector<std::string>& parts,
                                       std::size_t count) {
  // Starts from a duplicate so that `dest` stays usable for the next entry.
  auto dir = KOVRA_TRY(dest.duplicate());
  // For "a/b/c.txt" with a count of 2 this goes through a to b, one handle at a time, and returns
  // b.
  for (std::size_t i = 0; i < count; ++i) dir = KOVRA_TRY(dir.make_subdir(parts[i]));
  return dir;
}

}  // namespace

Result<std::string> unzip_into(const Root& root, std::string_view path, std::string_view dest_dir,
                               const UnzipLimits& limits) {
  KOVRA_TRY(root.check(path, Root::Follow::kTarget));
  KOVRA_TRY(root.check(dest_dir, Root::Follow::kTarget));
  auto archive_stat = platform::stat_entry(fs::path(path), true);
  if (!archive_stat || archive_stat->kind == EntryKind::kDirectory) return fail(fmt::format("zip 不存在: {}", path));
  auto dest_stat = platform::stat_entry(fs::path(dest_dir), true);
  if (!dest_stat || dest_stat->kind != EntryKind::kDirectory) return fail(fmt::format("目标目录不存在: {}", dest_dir));

  platform::Fd fd = KOVRA_TRY(platform::open_regular_for_read(fs::path(path)));
  int code = 0;
  zip_t* za = zip_fdopen(fd.get(), 0, &code);
  if (za == nullptr) return fail(zip_code_text(code));
  (void)fd.release();  // the archive owns it now
  Reader reader(za);
  const platform::DirHandle dest = KOVRA_TRY(platform::DirHandle::open(fs::path(dest_dir)));

  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return fail(zip_strerror(za));
  if (static_cast<uint64_t>(count) > limits.max_entries) return fail(limit_text(limits));
  // An entry whose size the archive does not state stays empty here and is held only to the total
  // limit.
  std::vector<std::optional<uint64_t>> sizes(static_cast<std::size_t>(count));
  uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) return fail(zip_strerror(za));
    if ((st.valid & ZIP_STAT_SIZE) != 0) {
      sizes[static_cast<std::size_t>(i)] = st.size;
      declared += st.size;
    }
    // Tested after each entry and before anything is unpacked, so an archive that declares too
    // much leaves the destination untouched.
    if (declared > limits.max_total_bytes) return fail(limit_text(limits));
  }

  uint64_t written = 0;
  char buf[8192];
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_file_t* opened = zip_fopen_index(za, index, 0);
    if (opened == nullptr) return fail(zip_strerror(za));
    EntryFile entry(opened);
    const char* raw = zip_get_name(za, index, 0);
    if (raw == nullptr) return fail(zip_strerror(za));
    const std::string_view name(raw);
    auto parts = safe_entry_components(name);
    if (!parts) continue;  // would leave the destination: skipped without a word
    const bool is_dir = name.ends_with('/') || name.ends_with('\\');
    if (is_dir) {
      // Makes the folder even when it has no files. A name such as "./" has no components and
      // makes nothing.
      KOVRA_TRY(open_below(dest, *parts, parts->size()));
      continue;
    }
    // A name such as "." or "a/.." has no slash at its end, yet comes down to the destination
    // folder itself, which a file cannot replace.
    if (parts->empty()) return fail(system_error_text(EISDIR));
    const platform::DirHandle parent = KOVRA_TRY(open_below(dest, *parts, parts->size() - 1));
    // The entry is unpacked beside its name and moved over it once whole: a
    // failed entry leaves the file that was there, and no half of its own.
    KOVRA_TRY(parent.check_replaceable(parts->back()));
    // In the same folder as the final name, so the rename stays on one volume; the random part
    // keeps it apart from other unpackings.
    const std::string temp = ".unzip-" + core::random_uuid_hex();
    const platform::Fd out = KOVRA_TRY(parent.create_file(temp, file_mode(za, index)));
    // The bytes really unpacked count, not the sizes the archive claims.
    auto drop_entry = [&](std::string text) {
      parent.remove_file(temp);
      return fail(std::move(text));
    };
    const std::optional<uint64_t> entry_size = sizes[static_cast<std::size_t>(i)];
    uint64_t entry_written = 0;
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
      if (n < 0) return drop_entry(zip_file_strerror(entry.get()));
      if (n == 0) break;
      entry_written += static_cast<uint64_t>(n);
      written += static_cast<uint64_t>(n);
      // An entry declared as 10 bytes that yields 11 is refused before the excess is written.
      if (entry_size && entry_written > *entry_size)
        return drop_entry(fmt::format("zip 条目实际大小超出声明的 {} 字节: {}", *entry_size, name));
      // `written` runs across all entries, so many small ones add up to the same limit; reaching
      // it exactly is allowed.
      if (written > limits.max_total_bytes) return drop_entry(limit_text(limits));
      if (auto put = platform::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !put)
        return drop_entry(put.error());
    }
    if (auto moved = parent.rename_over(temp, parts->back()); !moved) return drop_entry(moved.error());
  }
  return core::utf8_lossy(dest_dir);
}

}  // namespace kovra::fsx
