// What the sketch workbench finds on the machine, and prototypes laid out
// from a template and served.
#include "preview/sketch_env.hpp"

#include <sys/stat.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "preview/sketch_fixture.hpp"
#include "support/loopback_get.hpp"

namespace kovra::sketch {
namespace {

// Checks how a Python interpreter, Playwright, the skill and the two templates are found, then how
// a template is copied to a new folder and served. The interpreter tests run small shell scripts,
// written and then made executable here, so version text, output stream and exit code are under
// their control. The command tests use SketchFixture, whose temp home plays the user's profile,
// and send JSON through the dispatcher. They build their folders step by step, and later checks
// rely on what earlier steps left in place, so the order of statements matters.
void write_exec(const fs::path& p, const std::string& script) {
  test::write_file(p, "#!/bin/sh\n" + script + "\n");
  ::chmod(p.c_str(), 0755);
}

TEST(SketchInterpreter, TakesTheFirstCandidateThatAnswersPython3) {
  test::TempDir tmp;
  // The scripts cover an old major version, a good version with a failing exit code, an answer on
  // stderr with blanks around it, and a plain good answer.
  write_exec(tmp / "py2", "echo 'Python 2.7.18'");
  write_exec(tmp / "failing", "echo 'Python 3.12.1'; exit 1");
  write_exec(tmp / "on-stderr", "echo '  Python 3.10.2  ' >&2");
  write_exec(tmp / "on-stdout", "echo 'Python 3.11.4'");
  // The cases hold string_views, so these strings must be named variables that live until the loop
  // has run.
  const std::string py2 = (tmp / "py2").string(), failing = (tmp / "failing").string(),
                    err = (tmp / "on-stderr").string(), out = (tmp / "on-stdout").string(),
                    missing = (tmp / "missing").string();

  struct Case {
    std::vector<std::string_view> candidates;
    std::optional<Interpreter> expected;
  };
  // In the first row the missing program, Python 2.7.18 and the one exiting with 1 are passed
  // over, so the fourth wins. In the second, the stderr answer is accepted, trimmed, and wins by
  // coming first. No usable candidate, or an empty list, gives nullopt.
  const std::vector<Case> cases = {
      {{missing, py2, failing, out}, Interpreter{out, "Python 3.11.4"}},
      {{err, out}, Interpreter{err, "Python 3.10.2"}},
      {{missing, py2, failing}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_python_among(c.candidates), c.expected);

  // A bare candidate is looked up on the search path.
  test::TempDir bin;
  write_exec(bin / "python", "echo 'Python 3.11.4'");
  // PATH is replaced and not extended, so a python3 installed on the machine cannot be found. The
  // lookup falls through to "python", and the result keeps that bare name instead of a full path.
  test::ScopedEnv path("PATH", bin.path().string());
  const std::array<std::string_view, 2> bare = {"python3", "python"};
  EXPECT_EQ(find_python_among(bare), (Interpreter{"python", "Python 3.11.4"}));
}

TEST(SketchInterpreter, PlaywrightIsAnImportThatWorks) {
  test::TempDir lib;
  // The two scripts answer oppositely to the exact arguments -c and "import playwright", and each
  // does the reverse for anything else. A probe with different arguments would therefore fail both
  // expectations.
  write_exec(lib / "refuses", "[ \"$1 $2\" = '-c import playwright' ] && exit 1; exit 0");
  write_exec(lib / "imports", "[ \"$1 $2\" = '-c import playwright' ] && exit 0; exit 1");
  EXPECT_FALSE(has_playwright((lib / "refuses").string()));
  EXPECT_TRUE(has_playwright((lib / "imports").string()));
  EXPECT_FALSE(has_playwright((lib / "no-such-python").string()));
  // An empty __init__.py is enough for the import to succeed once PYTHONPATH names the folder, so
  // this check needs a real python3 but no installed Playwright.
  test::write_file(lib / "playwright" / "__init__.py", "");
  test::ScopedEnv path("PYTHONPATH", lib.path().string());
  EXPECT_TRUE(has_playwright("python3"));
}

using SketchEnvCommand = SketchFixture;

TEST_F(SketchEnvCommand, ReportsWhatIsFound) {
  const fs::path project = root / "work" / "app";
  fs::create_directories(project);
  // The blanks around the path must be trimmed, or the template beside the project would not be
  // found further down.
  const json::Json args = {{"projectPath", "  " + project.string() + "  "}};

  auto bare = call("sketch_env", args);
  ASSERT_TRUE(bare) << bare.error();
  // Needs a real python3 on the machine. playwrightOk is checked only as a key, since its value
  // depends on what is installed.
  EXPECT_TRUE((*bare)["pythonOk"].get<bool>());
  EXPECT_NE((*bare)["pythonVersion"].get<std::string>().find("Python 3"), std::string::npos);
  EXPECT_EQ((*bare)["skillOk"], false);
  EXPECT_EQ((*bare)["skillDir"], "");
  EXPECT_EQ((*bare)["htmlTemplateOk"], false);
  EXPECT_EQ((*bare)["vueTemplateOk"], false);
  std::vector<std::string> keys;
  for (auto& [k, v] : bare->items()) keys.push_back(k);
  // The expected list is not alphabetical, so this also checks that the answer keeps its members
  // in insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"pythonOk", "pythonBin", "pythonVersion", "playwrightOk", "skillOk",
                                            "skillDir", "htmlTemplateOk", "vueTemplateOk"}));

  // A skill inside the project is never taken: its scripts would run.
  install_skill(project / ".agents" / "skills" / "sketch-to-web");
  install_skill(project / "sketch-to-web");
  EXPECT_EQ((*call("sketch_env", args))["skillOk"], false);
  // Without gen_html.py the profile's folder does not count either.
  const fs::path profile_skill = install_skill({}, false);
  EXPECT_EQ((*call("sketch_env", args))["skillOk"], false);
  install_skill();

  // The HTML template beside the project (its parent's workspace), the Vue one in the profile.
  test::write_file(root / "work" / "原型聚合页-html+vue" / "原型聚合页-html" / "index.html", "hub");
  test::write_file(home / ".gemini" / "config" / "templates" / "原型聚合页-vue" / "index.html", "vue");
  auto full = call("sketch_env", args);
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["skillOk"], true);
  EXPECT_EQ((*full)["skillDir"], profile_skill.string());
  EXPECT_EQ((*full)["htmlTemplateOk"], true);
  EXPECT_EQ((*full)["vueTemplateOk"], true);

  // Blank or missing project: only the profile is searched.
  for (const json::Json& a : {json::Json{{"projectPath", "   "}}, json::Json::object()}) {
    auto r = call("sketch_env", a);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["skillOk"], true);
    EXPECT_EQ((*r)["htmlTemplateOk"], false);
    EXPECT_EQ((*r)["vueTemplateOk"], true);
  }
}

using PrototypeTemplate = SketchFixture;

TEST_F(PrototypeTemplate, LaysOutTheTemplateAndServesIt) {
  const fs::path project = root / "proj";
  const fs::path html = project / "原型聚合页-html+vue" / "原型聚合页-html";
  test::write_file(html / "index.html", "<h1>hub</h1>");
  test::write_file(html / "pages" / "p01.html", "one");
  test::write_file(html / ".hidden", "kept");
  // Skipped names count at any depth, as pages/node_modules shows, and cover both folders and
  // single files.
  for (std::string skipped : {".git/config", "dist/a.js", "node_modules/x/y.js", "pages/node_modules/z.js",
                              "pages/.DS_Store", "Thumbs.db"})
    test::write_file(html / skipped, "skip");
  // Names are compared with exact case: dist is skipped while Dist is copied.
  test::write_file(html / "Dist" / "kept.js", "kept");
  test::write_file(root / "outside.txt", "outside");
  fs::create_symlink(root / "outside.txt", html / "link.txt");
  const fs::path vue = project / "原型聚合页-html+vue" / "原型聚合页-vue";
  test::write_file(vue / "index.html", "<div id=app></div>");
  test::write_file(vue / "package.json", "{}");
  test::write_file(vue / "src" / "main.js", "");

  // The parent folder "new" does not exist either, so the command has to create the whole path.
  const fs::path dest = root / "new" / "hub";
  // A kind other than "vue" falls back to the HTML template, so "react" comes back as html-hub.
  // The blanks around destDir are trimmed.
  auto plan = call("prototype_init_template",
                   {{"kind", "react"}, {"destDir", " " + dest.string() + " "}, {"projectPath", project.string()}});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ((*plan)["kind"], "html-hub");
  EXPECT_EQ((*plan)["rootDir"], dest.string());
  ASSERT_EQ((*plan)["pages"].size(), 1u);
  const auto port = (*plan)["previewPort"].get<uint16_t>();
  EXPECT_EQ(test::loopback_get(port, "/index.html").body, "<h1>hub</h1>");
  EXPECT_EQ(test::loopback_get(port, "/pages/p01.html").body, "one");
  EXPECT_EQ(test::read_file(dest / ".hidden"), "kept");
  EXPECT_EQ(test::read_file(dest / "Dist" / "kept.js"), "kept");
  // symlink_status looks at the entry itself, so a copied link would be noticed even if its target
  // could not be reached.
  for (std::string gone : {".git", "dist", "node_modules", "pages/node_modules", "pages/.DS_Store", "Thumbs.db",
                           "link.txt"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / gone))) << gone;

  auto vue_plan = call("prototype_init_template",
                       {{"kind", "vue"}, {"destDir", (root / "vue").string()}, {"projectPath", project.string()}});
  ASSERT_TRUE(vue_plan) << vue_plan.error();
  EXPECT_EQ((*vue_plan)["kind"], "vue-src");
  EXPECT_TRUE(fs::exists(root / "vue" / "src" / "main.js"));
}

TEST_F(PrototypeTemplate, RefusesWhatWouldGoWrong) {
  const fs::path project = root / "proj";
  // Only the Vue template exists here, so any request that falls back to the HTML one must fail.
  test::write_file(project / "原型聚合页-html+vue" / "原型聚合页-vue" / "index.html", "vue");
  fs::create_directories(root / "empty");
  // A folder holding nothing but a dot file still counts as not empty.
  test::write_file(root / "hidden" / ".keep", "");
  const std::string p = project.string();

  struct Case {
    json::Json args;
    std::string expected;
  };
  // "Vue" with a capital is not "vue", so the first case looks for the HTML template and fails.
  // The second names no project and the profile has no template. A destination of blanks is
  // treated as empty.
  const std::vector<Case> cases = {
      {{{"kind", "Vue"}, {"destDir", (root / "a").string()}, {"projectPath", p}},
       "error 未找到「原型聚合页-html」模板目录，请确认工作区内存在 原型聚合页-html+vue/"},
      {{{"kind", "html"}, {"destDir", (root / "a").string()}},
       "error 未找到「原型聚合页-html」模板目录，请确认工作区内存在 原型聚合页-html+vue/"},
      {{{"kind", "vue"}, {"destDir", "   "}, {"projectPath", p}}, "error 目标目录不能为空"},
      {{{"kind", "vue"}, {"destDir", (root / "hidden").string()}, {"projectPath", p}},
       "error 目标目录非空，请选择新的空白目录以避免覆盖现有文件"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer("prototype_init_template", c.args), c.expected) << c.args.dump();

  // An existing empty folder is fine.
  auto ok = call("prototype_init_template",
                 {{"kind", "vue"}, {"destDir", (root / "empty").string()}, {"projectPath", p}});
  EXPECT_TRUE(ok) << ok.error();
  // Whatever was copied makes a second attempt refuse.
  EXPECT_EQ(answer("prototype_init_template",
                   {{"kind", "vue"}, {"destDir", (root / "empty").string()}, {"projectPath", p}}),
            "error 目标目录非空，请选择新的空白目录以避免覆盖现有文件");
}

}  // namespace
}  // namespace kovra::sketch
