// A VFS over SQLite's default one for read-only connections to one database
// file on several threads: they read its pages through one mapping of the
// file shared by all, instead of one mapping each. A page one connection
// has touched is mapped for the others too, so each page faults in once,
// and the page tables are kept once.
#pragma once

namespace kovra::platform {

// The VFS's name for a connection's options (core::sqlite::OpenOptions::vfs),
// registered at the first call (null when it could not be). Its read-only
// connections with an mmap_size above zero read the first GiB of the file
// through the mapping; read-write files and the other files of a database
// (the log, its index) go through the default VFS's as they are.
const char* shared_map_vfs();

}  // namespace kovra::platform
