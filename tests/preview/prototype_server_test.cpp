// Prototype folders served on 127.0.0.1: real HTTP, the Host check, the
// preview plan and the registry of running servers.
#include "preview/prototype_server.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback_get.hpp"
#include "support/temp_dir.hpp"

namespace kovra::sketch {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the next line asks the server for it. Missing parent folders are created first.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using Answer = test::LoopbackAnswer;

// `host` stays empty except where a test wants a particular Host header. A status of 0 means that
// no answer came, as the registry test uses it.
Answer get(uint16_t port, const std::string& target, const std::string& host = "") {
  return test::loopback_get(port, target, host);
}

TEST(PreviewServer, ServesFilesInsideTheFolderOnly) {
  test::TempDir tmp;
  // The served folder lies one level below `tmp`, so secret.txt is a real file that "..", or a
  // link, would reach.
  const fs::path site = tmp / "site";
  write(site / "index.html", "<h1>home</h1>");
  // The upper-case ending checks that the content type is chosen without regard to case.
  write(site / "LOGO.PNG", "png");
  // This file and the next tell one decoding from two. "/a%20b.html" decodes to "a b.html", and
  // "/a%2520b.html" to "a%20b.html"; a second decoding would lead both requests to the first file.
  write(site / "a b.html", "spaced");
  write(site / "a%20b.html", "literal");
  write(site / "pages" / "x.html", "x");
  write(tmp / "secret.txt", "outside");
  fs::create_symlink(tmp / "secret.txt", site / "leak.txt");
  // Nothing that never ends or blocks a reader is served.
  ASSERT_EQ(mkfifo((site / "pipe.html").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", site / "zero.html");
  auto port = start_preview_server(site);
  ASSERT_TRUE(port) << port.error();

  // "/" stands for index.html and the query plays no part in finding the file. The "no-store"
  // header keeps the browser from holding on to a page, so an edited prototype shows on reload.
  for (std::string target : {"/", "/?t=5", "/index.html"}) {
    Answer a = get(*port, target);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.body, "<h1>home</h1>") << target;
    EXPECT_NE(a.head.find("text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(a.head.find("no-store"), std::string::npos);
  }
  EXPECT_NE(get(*port, "/LOGO.PNG").head.find("image/png"), std::string::npos);
  EXPECT_EQ(get(*port, "/a%20b.html").body, "spaced");
  EXPECT_EQ(get(*port, "/a%2520b.html").body, "literal");
  // Folders, links that lead outside, paths with "..", special files and missing names get the
  // same status and body, so the answer does not tell which case it was. "/a/../index.html" is
  // refused although it would come out at a file in the folder.
  for (std::string target : {"/pages/", "/pages", "/a/../index.html", "/../secret.txt", "/leak.txt", "/pipe.html", "/zero.html", "/missing.html",
                             "/__screens/index.html"}) {
    Answer a = get(*port, target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, "not found") << target;
  }
}

// Request paths are percent-decoded before they are resolved, and the guard
// sees the decoded path.
TEST(PreviewServer, DecodesEscapedPaths) {
  test::TempDir tmp;
  const fs::path site = tmp / "site";
  write(site / "index.html", "home");
  write(site / "my page.html", "spaced");
  write(site / "中.html", "chinese");
  write(site / "pages" / "页 面.html", "page");
  write(site / "a+b.html", "plus");
  write(tmp / "secret.txt", "outside");
  auto port = start_preview_server(site);
  ASSERT_TRUE(port) << port.error();

  struct Served {
    std::string target, body;
  };
  // The cases fix some finer points: hex digits may be in either case, the query is cut off before
  // decoding so its "%zz" does no harm, "%2F" separates folders once decoded, and "+" stays a plus
  // sign rather than a space.
  for (const auto& c : std::vector<Served>{{"/my%20page.html", "spaced"},
                                           {"/%E4%B8%AD.html", "chinese"},
                                           {"/%e4%b8%ad.html?q=%zz", "chinese"},
                                           {"/pages/%E9%A1%B5%20%E9%9D%A2.html?t=5", "page"},
                                           {"/pages%2F%E9%A1%B5%20%E9%9D%A2.html", "page"},
                                           {"/a+b.html", "plus"},
                                           {"/%69ndex.html", "home"}}) {
    Answer a = get(*port, c.target);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  // Three groups are refused here: ".." written with escapes, a NUL byte, at which a C path would
  // end early, and broken escapes such as "%", "%2" and "%zz". In "/%%32e" the first "%" is
  // followed by "%3", which is not hex; skipping over it would leave "%2e". The last target
  // decodes once to "my%20page.html", which does not exist.
  for (std::string target :
       {"/%2e%2e/secret.txt", "/..%2fsecret.txt", "/%2E%2E%2Fsecret.txt", "/pages/%2e%2e%5c%2e%2e%5csecret.txt",
        "/pages%2f..%2f..%2fsecret.txt", "/index.html%00", "/%00/index.html", "/%zz.html", "/%", "/index.html%2", "/%2",
        "/%%32e", "/my%2520page.html"}) {
    Answer a = get(*port, target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, "not found") << target;
  }
}

TEST(PreviewServer, RefusesAnotherHost) {
  test::TempDir tmp;
  write(tmp / "site" / "index.html", "home");
  auto port = start_preview_server(tmp / "site");
  ASSERT_TRUE(port) << port.error();
  for (const std::string& host : std::vector<std::string>{"localhost:" + std::to_string(*port), "evil.example", "127.0.0.1"}) {
    Answer a = get(*port, "/index.html", host);
    // The exact status is left open; what matters is that it is not 200 and that the page's text
    // is not in the body.
    EXPECT_NE(a.status, 200) << host;
    EXPECT_EQ(a.body.find("home"), std::string::npos) << host;
  }
}

TEST(PreviewServer, ScreensFolderAppearsOnceNamed) {
  test::TempDir tmp;
  write(tmp / "html" / "index.html", "home");
  write(tmp / "shots" / "p1.png", "shot");
  auto port = start_preview_server(tmp / "html");
  ASSERT_TRUE(port);
  EXPECT_EQ(get(*port, "/__screens/p1.png").status, 404);
  // The folder already has a server, so this call returns the same port and adds the screens
  // folder to the running server. "/__screens/" then maps to `shots`, which lies outside the
  // served folder.
  auto again = start_preview_server(tmp / "html", tmp / "shots");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *port);
  EXPECT_EQ(get(*port, "/__screens/p1.png").body, "shot");
}

TEST(PreviewPlan, KindAndServedFolder) {
  struct Case {
    std::vector<std::string> files;
    std::string kind;
    std::string served;  // below the root
  };
  // The order of preference shows in the cases: dist/index.html wins over an index.html beside it,
  // and package.json makes a "vue-src" only together with src/main.ts. An empty `served` means the
  // root itself.
  const std::vector<Case> cases{
      {{"index.html", "dist/index.html"}, "vue-dist", "dist"},
      {{"html/index.html"}, "html-hub", "html"},
      {{"index.html", "package.json", "src/main.ts"}, "vue-src", ""},
      {{"index.html", "package.json"}, "html-hub", ""},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    const fs::path root = tmp / "proto";
    for (const auto& f : c.files) write(root / f, "x");
    // The spaces around the path have to be trimmed, and rootDir below must come back without
    // them.
    auto plan = build_preview_plan("  " + root.string() + " ");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->kind, c.kind);
    EXPECT_EQ(plan->serveDir, c.served.empty() ? root.string() : (root / c.served).string());
    EXPECT_EQ(plan->rootDir, root.string());
    EXPECT_EQ(plan->title, "proto");
    EXPECT_EQ(plan->previewBaseUrl, "http://127.0.0.1:" + std::to_string(plan->previewPort));
    EXPECT_TRUE(plan->indexUrl.starts_with(plan->previewBaseUrl + "/index.html?t="));
    // Servers are kept in a registry that outlives this loop, while the folder goes with `tmp` at
    // the end of each round. Closing here keeps a server from running over a deleted folder.
    close_preview(plan->previewPort);
  }
}

TEST(PreviewPlan, Refusals) {
  test::TempDir tmp;
  write(tmp / "empty" / "readme.txt", "x");
  // An empty path, a missing one and a path to a file share one message. A folder that exists but
  // holds no index page gets its own, as the last case shows.
  EXPECT_EQ(build_preview_plan("").error(), "所选原型目录不存在");
  EXPECT_EQ(build_preview_plan((tmp / "nope").string()).error(), "所选原型目录不存在");
  EXPECT_EQ(build_preview_plan((tmp / "empty" / "readme.txt").string()).error(), "所选原型目录不存在");
  EXPECT_EQ(build_preview_plan((tmp / "empty").string()).error(), "目录下未找到 index.html 或 dist/index.html");
}

TEST(PreviewPlan, PagesListedInByteOrder) {
  test::TempDir tmp;
  const fs::path root = tmp / "p";
  write(root / "index.html", "home");
  for (std::string f : {"a.html", "B.html", "x.HTML", "notes.txt", "UserAdmin.html", "pc-home.html", "login.html"})
    write(root / "pages" / f, "page");
  auto plan = build_preview_plan(root.string());
  ASSERT_TRUE(plan) << plan.error();
  std::vector<std::string> files;
  for (const auto& p : plan->pages) files.push_back(p.file);
  // Upper-case letters sort before lower-case ones by byte, so "UserAdmin.html" (U is 0x55) comes
  // before "a.html" (a is 0x61). "x.HTML" is left out: the ending is matched by case here, unlike
  // the content type of a served file.
  EXPECT_EQ(files, (std::vector<std::string>{"B.html", "UserAdmin.html", "a.html", "login.html", "pc-home.html"}));
  // `index` is the zero-based place in the sorted list. Group, device and size are derived from
  // the file name: "UserAdmin" gives a 1280x820 desktop page, and "login" below a 390x844 phone
  // page.
  const auto& admin = plan->pages[1];
  EXPECT_EQ(admin.index, 1u);
  EXPECT_EQ(admin.title, "UserAdmin");
  EXPECT_EQ(admin.page, "管理后台");
  EXPECT_EQ(admin.deviceKind, "pc");
  EXPECT_EQ(admin.width, 1280);
  EXPECT_EQ(admin.height, 820);
  EXPECT_EQ(plan->pages[4].deviceKind, "pc");
  const auto& login = plan->pages[3];
  EXPECT_EQ(login.page, "移动端");
  EXPECT_EQ(login.deviceKind, "phone");
  EXPECT_EQ(login.width, 390);
  EXPECT_EQ(login.height, 844);
  // The stamp runs from "?t=" to the end of the address. The pages must carry the same one as the
  // index page of their plan.
  const std::string stamp = plan->indexUrl.substr(plan->indexUrl.find("?t="));
  EXPECT_EQ(login.url, plan->previewBaseUrl + "/pages/login.html" + stamp);
  EXPECT_EQ(get(plan->previewPort, "/pages/login.html").body, "page");
  // The suffix is removed as often as it occurs at the end, not just once.
  EXPECT_EQ(trim_html_suffix("a.html.html"), "a");
}

// A page's address opens that page, whatever its name holds; the address is
// sent as a browser sends it (without the fragment, spaces and non-ASCII
// bytes escaped, "%" not).
TEST(PreviewPlan, PageAddressesServeTheirPages) {
  test::TempDir tmp;
  const fs::path root = tmp / "p";
  write(root / "index.html", "home");
  // Each name breaks if put into an address unescaped: "#" starts the fragment, "?" starts the
  // query, and "%41.html" would be decoded to "A.html".
  const std::vector<std::string> names = {"50% 折扣.html", "a#b.html", "q?.html", "%41.html"};
  // Each file holds its own name, so the body shows which page was opened and not merely that some
  // page was.
  for (const std::string& f : names) write(root / "pages" / f, f);
  auto plan = build_preview_plan(root.string());
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->pages.size(), names.size());
  for (const auto& p : plan->pages) {
    std::string target;
    // Without a "#" find gives npos, and substr then keeps the whole address.
    const std::string url = p.url.substr(0, p.url.find('#'));
    for (const char c : url.substr(plan->previewBaseUrl.size())) {
      // char may be signed, and a byte from 0x80 up would then be negative and miss the comparison
      // below.
      const auto b = static_cast<unsigned char>(c);
      // A byte such as 0xE6 is written as "%E6", high half first. "%" passes unchanged, since
      // escaping it again would spoil the escapes that the address already holds.
      if (b == ' ' || b >= 0x80)
        target += {'%', "0123456789ABCDEF"[b >> 4], "0123456789ABCDEF"[b & 15]};
      else
        target += c;
    }
    Answer a = get(plan->previewPort, target);
    EXPECT_EQ(a.status, 200) << p.url;
    EXPECT_EQ(a.body, p.file) << p.url;
  }
}

TEST(PreviewRegistry, SamePortUntilClosedThenCheckFails) {
  test::TempDir tmp;
  const fs::path root = tmp / "p";
  write(root / "index.html", "home");
  auto first = build_preview_plan(root.string());
  // The second plan for the same folder finds the server of the first and shares its port.
  auto second = build_preview_plan(root.string());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->previewPort, second->previewPort);
  const uint16_t port = first->previewPort;
  EXPECT_TRUE(check_preview(root.string(), port));
  // Both the folder and the port have to match. The sum is an int, so it is cast back to the width
  // of a port.
  EXPECT_EQ(check_preview(root.string(), static_cast<uint16_t>(port + 1)).error(), "预览来源已变化，请重新挂载原型");

  close_preview(0);  // no server there: nothing changes
  EXPECT_TRUE(check_preview(root.string(), port));

  close_preview(port);
  EXPECT_EQ(check_preview(root.string(), port).error(), "预览来源已变化，请重新挂载原型");
  EXPECT_EQ(get(port, "/").status, 0);  // nobody listens any more
  // A closed folder can be opened again. The new port is not compared with the old one, because
  // the system may hand out either.
  auto third = build_preview_plan(root.string());
  ASSERT_TRUE(third);
  EXPECT_EQ(get(third->previewPort, "/").body, "home");
  EXPECT_TRUE(check_preview(root.string(), third->previewPort));

  // The server is still running, but without an index page the check fails with the same message
  // as a changed port.
  fs::remove(root / "index.html");
  EXPECT_EQ(check_preview(root.string(), third->previewPort).error(), "预览来源已变化，请重新挂载原型");
  fs::remove_all(root);
  // The index page is gone here too, yet the message is the one for a missing folder, so the
  // folder is looked at first.
  EXPECT_EQ(check_preview(root.string(), third->previewPort).error(), "预览目录已移除");
}

}  // namespace
}  // namespace kovra::sketch
