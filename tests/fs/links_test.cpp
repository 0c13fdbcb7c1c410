// Links to local files in terminal output, resolved against a real git
// project with a linked worktree, with the confirmation dialog scripted and a
// recording stand-in for the desktop's opener.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "local_links.hpp"
#include "platform/run.hpp"
#include "shell/fake_desktop.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::test {
namespace {

namespace fs = std::filesystem;
using local_links::LinkTargetKind;

// Runs git in cwd and expects exit code 0. It returns void because the ASSERT macros need that,
// and they leave this function alone: the fixture's constructor carries on after a failed step.
void git(const fs::path& cwd, std::vector<std::string> args) {
  platform::RunOptions o;
  o.program = "git";
  // The -c options have to come before the subcommand. They supply an identity, without which
  // commit fails on a machine that has none configured, and a fixed branch name.
  o.args = {"-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cwd = cwd;
  auto r = platform::run(o);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->stderr;
}

// Waits for the detached opener to have written its record.
std::vector<nlohmann::json> records_of(const FakeTools& tools, const std::string& name, std::size_t want) {
  // At most 500 rounds of 20 ms, about 10 seconds.
  for (int i = 0; i < 500; ++i) {
    auto records = tools.records(name);
    if (records.size() >= want) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On a timeout the records found so far are returned, so the caller's size assertion reports how
  // many arrived.
  return tools.records(name);
}

TEST(LocalLinks, CheckLinkPath) {
  struct Case {
    std::string path;
    const char* expected;  // "" = accepted
  };
  for (const Case& c : std::vector<Case>{
           {"src/a.txt", ""},
           {"/abs/a.txt", ""},
           {"x", ""},
           {"\\\\?\\C:\\work", ""},
           {"a\xff", "文件路径不是 UTF-8"},
           {"a\tb", "只支持本机文件路径"},
           {"a\x7f", "只支持本机文件路径"},
           {"a\xc2\x85", "只支持本机文件路径"},
           {"//server/share", "只支持本机文件路径"},
           {"\\\\server\\share", "只支持本机文件路径"},
           {"\\\\?\\UNC\\server", "只支持本机文件路径"},
       }) {
    auto r = local_links::check_link_path(c.path);
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.path;
  }
}

TEST(LocalLinks, LineFragments) {
  using R = local_links::LineRange;
  struct Case {
    const char* fragment;
    std::optional<R> expected;
  };
  // Lines count from 1 and must fit in 32 bits: 4294967295 is the largest value and one more is
  // rejected rather than wrapped. A single line gives a range with equal ends, the second L is
  // optional, and a plus sign is accepted. A reversed range, a small l or anything left over after
  // the number makes the whole fragment invalid.
  for (const Case& c : std::vector<Case>{{"L12", R{12, 12}},
                                         {"L12-20", R{12, 20}},
                                         {"L12-L20", R{12, 20}},
                                         {"L+3", R{3, 3}},
                                         {"L4294967295", R{4294967295u, 4294967295u}},
                                         {"L4294967296", std::nullopt},
                                         {"L0", std::nullopt},
                                         {"L20-12", std::nullopt},
                                         {"l12", std::nullopt},
                                         {"L12-", std::nullopt},
                                         {"L1-x", std::nullopt},
                                         {"L", std::nullopt},
                                         {"L1 ", std::nullopt}}) {
    EXPECT_EQ(local_links::parse_line_fragment(c.fragment), c.expected) << c.fragment;
  }
}

TEST(LocalLinks, ClassifyTargets) {
  TempDir dir;
  write_file(dir / "a.txt", "a");
  fs::create_directories(dir / "folder");
  fs::create_directories(dir / "Bundle.app");
  struct Case {
    fs::path path;
    std::optional<LinkTargetKind> expected;
  };
  // The extension is judged before the file is looked up and without regard to letter case, so
  // "missing.EXE" is classified although it does not exist. ".exe" is a bare dot name with no
  // extension and falls through to the lookup. A folder ending in ".app" is not treated as an
  // ordinary folder, and a device such as /dev/null is neither file nor folder.
  for (const Case& c : std::vector<Case>{
           {dir / "a.txt", LinkTargetKind::File},
           {dir / "folder", LinkTargetKind::Directory},
           {dir / "Bundle.app", LinkTargetKind::RevealOnly},
           {dir / "missing.EXE", LinkTargetKind::RevealOnly},
           {dir / "run.Ps1", LinkTargetKind::RevealOnly},
           {dir / "x.AppImage", LinkTargetKind::RevealOnly},
           {dir / ".exe", std::nullopt},
           {dir / "missing.txt", std::nullopt},
           {"/dev/null", std::nullopt},
       }) {
    auto r = local_links::classify_target(c.path);
    if (c.expected) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r, *c.expected) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), "链接目标不是普通文件或目录");
    }
  }
}

class TerminalLinks : public ::testing::Test {
 protected:
  TerminalLinks() {
    // Registered and resolved paths are compared in canonical form, so the base is resolved first
    // in case the temporary folder itself lies behind a link.
    project = fs::canonical(dir.path()) / "proj";
    fs::create_directories(project / "src");
    write_file(project / "src" / "a.txt", "1\n2\n3\n");
    write_file(project / "src" / "my file.txt", "spaces");
    write_file(project / "tool.EXE", "MZ");
    git(project, {"init", "-q"});
    git(project, {"add", "-A"});
    git(project, {"commit", "-q", "-m", "init"});
    worktree = fs::canonical(dir.path()) / "wt";
    git(project, {"worktree", "add", "-q", "-b", "feature", worktree.string()});
    fs::create_directories(worktree / "sub");
    outside = fs::canonical(dir.path()) / "outside";
    fs::create_directories(outside / "deep");
    write_file(outside / "o.txt", "o");
    write_file(outside / "run.sh.bat", "x");

    app::Config config;
    // The stored text is the key: a request has to name the project by exactly this string.
    config.projects.push_back({project.string(), "proj", std::nullopt, false});
    state = std::make_unique<app::AppState>(config);
    tools.install("xdg-open", {{"readStdin", false}});
    services.desktop = &desktop;
    services.opener = (tools.bin_dir() / "xdg-open").string();
    services.conversation_roots = {dir / "brain-cli", dir / "brain-app"};
  }

  // "error <text>", "null" or the reply's JSON.
  std::string open(const fs::path& root, std::string_view target, std::string_view session = "") {
    auto r = local_links::resolve_terminal_link(*state, services, project.string(), root.string(), session, target);
    // There are three outcomes: a failure, success with nothing to preview (the user declined, or
    // the target went to the opener), and success with a file for the front end to show.
    if (!r) return "error " + r.error();
    if (!*r) return "null";
    return json::dump_compact(*json::write(**r));
  }
  // The path is pasted in without JSON escaping, so this suits paths that hold no quotes,
  // backslashes or control characters.
  std::string file_reply(const fs::path& p, std::string lines, bool read_only) {
    return R"({"path":")" + p.string() + "\"," + lines + R"(,"readOnly":)" + (read_only ? "true" : "false") + "}";
  }
  static std::string lines(uint32_t a, uint32_t b) {
    return R"("startLine":)" + std::to_string(a) + R"(,"endLine":)" + std::to_string(b);
  }
  static constexpr const char* kNoLines = R"("startLine":null,"endLine":null)";

  // services holds a raw pointer to desktop, which therefore has to live as long as the calls that
  // use services.
  TempDir dir;
  fs::path project, worktree, outside;
  std::unique_ptr<app::AppState> state;
  FakeDesktop desktop;
  FakeTools tools;
  local_links::LinkServices services;
};

TEST_F(TerminalLinks, TargetsInsideTheProjectAndItsWorktrees) {
  const fs::path a = project / "src" / "a.txt";
  struct Case {
    fs::path root;
    std::string target;
    std::string expected;
  };
  // A fragment that is not a line range stays part of the file name, which is why "#l10" and
  // "#word" end in a missing file. In file links the scheme ignores case, %20 is decoded and the
  // query is dropped. The folder src/x does not exist, so its ".." has to be removed from the text
  // before the file is looked up. A worktree is accepted by its top folder, not by a subfolder of
  // it.
  for (const Case& c : std::vector<Case>{
           {project, "src/a.txt#L10-20", file_reply(a, lines(10, 20), false)},
           {project, "src/a.txt#L10", file_reply(a, lines(10, 10), false)},
           {project, "src/a.txt", file_reply(a, kNoLines, false)},
           {project / "src", "a.txt#L2-L3", file_reply(a, lines(2, 3), false)},
           {project, a.string(), file_reply(a, kNoLines, false)},
           {project, "src/a.txt#l10", "error 无法找到链接目标：No such file or directory (os error 2)"},
           {project, "src/a.txt#word", "error 无法找到链接目标：No such file or directory (os error 2)"},
           {project, "FILE://" + (project / "src" / "my%20file.txt").string() + "#L3", file_reply(project / "src" / "my file.txt", lines(3, 3), false)},
           {project, "file://localhost" + a.string(), file_reply(a, kNoLines, false)},
           {project, "file:" + (project / "src" / "x" / ".." / "a.txt").string() + "?q=1#L1-2", file_reply(a, lines(1, 2), false)},
           {worktree, "README.none", "error 无法找到链接目标：No such file or directory (os error 2)"},
           {worktree, "src/a.txt", file_reply(worktree / "src" / "a.txt", kNoLines, false)},
           {project, (worktree / "src" / "a.txt").string(), file_reply(worktree / "src" / "a.txt", kNoLines, false)},
           {worktree / "sub", "x", "error 当前工作树与来源项目不匹配"},
           {outside, "o.txt", "error 当前工作树与来源项目不匹配"},
           {project / "missing", "x", "error No such file or directory (os error 2)"},
           {project, "", "error 本地链接格式无效"},
           {project, "a\nb", "error 本地链接格式无效"},
           {project, "https://example.com/x", "error 不支持此链接协议"},
           {project, "vscode://file/x", "error 不支持此链接协议"},
           {project, "file://server/share/x", "error 只支持本机文件链接"},
           {project, "file:////server/share/x", "error 只支持本机文件链接"},
           {project, "file://exa%20mple/x", "error 本地文件链接格式无效"},
           {project, "file:///a%00b", "error 无法解析本地文件路径"},
           {project, "//server/share", "error 只支持本机文件路径"},
       }) {
    EXPECT_EQ(open(c.root, c.target), c.expected) << c.root << " " << c.target;
  }
  // Everything above was either inside the project and its worktrees or refused outright, so the
  // user was not asked.
  EXPECT_TRUE(desktop.confirms.empty());

  // "proj/." is the same folder on disk but not the registered text, and that is enough to refuse
  // it.
  auto other = local_links::resolve_terminal_link(*state, services, (project / ".").string(), project.string(), "",
                                                  "src/a.txt");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "来源项目未登记或已移除");
}

TEST_F(TerminalLinks, OutsideTheTrustedFoldersTheDialogDecides) {
  // The answers are used up in order, one for each dialog.
  desktop.confirm_answers = {true, false, true};
  // Approval covers this one link and makes it read-only. The next line opens the same file again
  // and is asked again.
  EXPECT_EQ(open(project, (outside / "o.txt").string() + "#L1"), file_reply(outside / "o.txt", lines(1, 1), true));
  EXPECT_EQ(open(project, (outside / "o.txt").string()), "null");
  ASSERT_EQ(desktop.confirms.size(), 2u);
  EXPECT_EQ(desktop.confirms[0].title, "打开本地链接");
  EXPECT_EQ(desktop.confirms[0].text,
            "该路径位于受信任目录之外。\n\n" + (outside / "o.txt").string() + "\n\n仅本次允许只读预览文件？");
  EXPECT_EQ(desktop.confirms[0].accept_label, "仅此一次");
  EXPECT_EQ(desktop.confirms[0].cancel_label, "取消");

  // A risky name outside: the dialog offers only showing it.
  EXPECT_EQ(open(project, (outside / "run.sh.bat").string()), "null");
  // The null reply looks the same as a refusal, so the dialog count and the opener's record are
  // what show that the third answer was a yes.
  ASSERT_EQ(desktop.confirms.size(), 3u);
  EXPECT_TRUE(desktop.confirms[2].text.ends_with("仅本次允许在文件管理器中定位？"));
  auto shown = records_of(tools, "xdg-open", 1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["args"], nlohmann::json({outside.string()}));  // the parent folder
}

TEST_F(TerminalLinks, RiskyFilesAreRevealedAndFoldersOpened) {
  EXPECT_EQ(open(project, "tool.EXE"), "null");
  EXPECT_EQ(open(project, "src"), "null");
  EXPECT_TRUE(desktop.confirms.empty());
  auto runs = records_of(tools, "xdg-open", 2);
  ASSERT_EQ(runs.size(), 2u);
  // The two openers run detached and may finish in either order. The project path is a prefix of
  // its src folder, so it sorts first.
  std::vector<nlohmann::json> args{runs[0]["args"], runs[1]["args"]};
  std::sort(args.begin(), args.end());
  EXPECT_EQ(args[0], nlohmann::json({project.string()}));           // tool.EXE's folder, selected
  EXPECT_EQ(args[1], nlohmann::json({(project / "src").string()}));  // the folder itself
}

TEST_F(TerminalLinks, TrustedFoldersCountOnlyInCanonicalForm) {
  fs::create_directory_symlink(outside, dir / "outside-link");
  // Of these four entries just the last one counts: the disk root, a relative path and a path
  // through a link are all ignored, although the link does lead to the folder of both files.
  state->with_config([&](app::Config& c) {
    c.trustedLinkDirs = {"/", "relative/outside", (dir / "outside-link").string(), (outside / "deep").string()};
  });
  write_file(outside / "deep" / "d.txt", "d");
  EXPECT_EQ(open(project, (outside / "deep" / "d.txt").string()), file_reply(outside / "deep" / "d.txt", kNoLines, false));
  EXPECT_EQ(open(project, (outside / "o.txt").string()), "null");  // the dialog said no
  // The single dialog belongs to o.txt, so d.txt was accepted on the strength of the trusted
  // folder.
  EXPECT_EQ(desktop.confirms.size(), 1u);

  EXPECT_TRUE(local_links::in_trusted_dir(outside / "deep" / "d.txt", {outside.string()}));
  // A closing slash is not canonical form, so the entry does not match even though it names the
  // right folder.
  EXPECT_FALSE(local_links::in_trusted_dir(outside / "deep" / "d.txt", {outside.string() + "/"}));
  EXPECT_FALSE(local_links::in_trusted_dir(outside / "o.txt", {"/"}));
}

TEST_F(TerminalLinks, ConversationFoldersOfTheProject) {
  // A conversation folder is one of the conversation roots followed by the session id.
  const fs::path folder = dir / "brain-cli" / "sess-1";
  fs::create_directories(folder / "scratch");
  write_file(folder / "plan.md", "p");
  write_file(folder / "scratch" / "s.md", "s");
  // The session list is what ties an id to a project: a folder named after the session is not
  // enough unless this hook reports the id for the project being asked about.
  services.project_sessions = [&](const std::string& project_path, bool) {
    std::vector<std::pair<std::string, uint32_t>> out;
    if (project_path == project.string()) out.emplace_back("sess-1", 0);
    return out;
  };
  const fs::path plan = fs::canonical(folder / "plan.md");
  EXPECT_EQ(open(project, plan.string(), "sess-1"), file_reply(plan, kNoLines, false));
  EXPECT_EQ(open(project, fs::canonical(folder / "scratch" / "s.md").string(), "sess-1"),
            file_reply(fs::canonical(folder / "scratch" / "s.md"), kNoLines, false));
  EXPECT_TRUE(desktop.confirms.empty());
  // None of these ids is a session of the project. They are not trimmed, so " sess-1" does not
  // match either. The link then counts as outside and goes to the dialog, which declines all five.
  for (const std::string& id : std::vector<std::string>{"sess 1", "", std::string(129, 'a'), "other", " sess-1"})
    EXPECT_EQ(open(project, plan.string(), id), "null") << id;
  EXPECT_EQ(desktop.confirms.size(), 5u);
}

TEST_F(TerminalLinks, ATargetChangedMeanwhileIsRefused) {
  const fs::path a = fs::canonical(project / "src" / "a.txt");
  // The check takes an already canonical path and succeeds while that path still leads to itself.
  // Renaming the file away stands in for a change made while a dialog was open.
  EXPECT_TRUE(local_links::verify_unchanged(a));
  fs::rename(a, project / "src" / "moved.txt");
  auto r = local_links::verify_unchanged(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "目标路径已经变化，请重新打开");
}

TEST_F(TerminalLinks, WorktreeRoots) {
  auto roots = local_links::project_worktree_roots(project);
  // The project itself comes first, followed by its linked worktree.
  EXPECT_EQ(roots, (std::vector<fs::path>{project, worktree}));
  EXPECT_TRUE(local_links::project_worktree_roots(project / "src").empty());  // not the top folder
  EXPECT_TRUE(local_links::project_worktree_roots(outside).empty());
  // Fields are separated by NUL bytes, which are added as one-character strings because a C string
  // literal would end at the NUL. The relative entry and the outside folder must be dropped, and
  // the last entry must be read although no NUL follows it.
  const std::string listing = "worktree " + project.string() + std::string(1, '\0') + "HEAD abc" +
                              std::string(1, '\0') + "worktree relative" + std::string(1, '\0') + "worktree " +
                              outside.string() + std::string(1, '\0') + "worktree " + worktree.string();
  EXPECT_EQ(local_links::worktree_list(listing), (std::vector<fs::path>{project, worktree}));
}

TEST_F(TerminalLinks, RevealNeedsAnExistingPath) {
  // The path is checked before the opener is started, so a missing path gets its own message. The
  // second call has a real path and fails at the start of the opener instead.
  auto missing = local_links::reveal_in_file_manager((dir / "none").string(), services.opener);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "路径不存在: " + (dir / "none").string());
  auto no_opener = local_links::reveal_in_file_manager(project.string(), (dir / "no-such-opener").string());
  ASSERT_FALSE(no_opener);
  EXPECT_EQ(no_opener.error(), "打开所在目录失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kovra::test
