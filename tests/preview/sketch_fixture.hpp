// A home folder holding the stub sketch-to-web skill, a small .sketch archive
// built with the real python3, and the prototype commands behind the dispatcher.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "lib/dispatcher.hpp"
#include "lib/prototype_commands.hpp"
#include "platform/run.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace kovra::sketch {

namespace fs = std::filesystem;

// Gives the sketch tests a shared environment: a temp root, HOME and XDG_CONFIG_HOME pointing into
// it, and an app with the prototype commands in its table. A test usually installs the skill,
// builds an archive by running python3, then sends JSON with call, or with answer when it wants a
// single text to compare. The stub scripts come from the fixtures folder that KOVRA_TEST_FIXTURES
// names at compile time.
inline fs::path stub_script(const std::string& name) {
  return fs::path(KOVRA_TEST_FIXTURES) / "preview" / "skill" / name;
}

// Pages of a design: artboards of class "artboard" holding layers.
inline const char* kDesignPages = R"JSON({
 "pages/a.json": {"name": "首页", "layers": [
   {"_class": "artboard", "name": " Home ", "frame": {"width": 375, "height": 1400}, "layers": [
     {"_class": "text", "font": "PingFang SC", "color": "#111111", "fontSize": 14},
     {"_class": "text", "font": "PingFang SC", "color": "#111111", "fontSize": 14},
     {"_class": "rectangle", "color": "#ff0000", "isVisible": false},
     {"_class": "oval", "color": "#00ff00", "fontSize": 20}]},
   {"_class": "artboard", "name": "Cover Page", "frame": {"width": 1440, "height": 900}, "layers": [
     {"_class": "group", "color": "#00ff00"}]},
   {"_class": "artboard", "name": "Empty", "frame": {"width": 600, "height": 800}, "layers": []}]},
 "pages/b.json": {"name": "", "layers": [
   {"_class": "artboard", "name": "", "frame": {"width": 768, "height": 1024}, "layers": [
     {"_class": "Zeta", "font": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}]}]}
})JSON";

class SketchFixture : public ::testing::Test {
 protected:
  SketchFixture() {
    fs::create_directories(home);
    register_commands(table);
    loop.attach(app);
  }

  static void register_commands(app::CommandTable& t) { app::register_prototype_commands(t); }

  // The skill in the profile's skill folder (or `where`), with or without shoot.py.
  fs::path install_skill(const fs::path& where = {}, bool with_gen = true) {
    const fs::path dir = where.empty() ? home / ".gemini" / "config" / "skills" / "sketch-to-web" : where;
    fs::create_directories(dir / "scripts");
    // Without with_gen just sketch_dump.py is copied, which leaves an incomplete skill.
    // Overwriting is allowed so that a second call can complete the same folder.
    for (std::string name : {"sketch_dump.py", "gen_html.py", "shoot.py"})
      if (with_gen || name == "sketch_dump.py")
        fs::copy_file(stub_script(name), dir / "scripts" / name, fs::copy_options::overwrite_existing);
    return dir;
  }

  // A .sketch archive of `pages` (archive member → JSON) and `meta` text.
  fs::path make_design(const std::string& name, const std::string& meta = R"({"version": 136, "appVersion": "98.3"})",
                       const std::string& pages = kDesignPages) {
    const fs::path out = root / name;
    platform::RunOptions o;
    o.program = "python3";
    // The path, meta text and pages travel as sys.argv[1] to [3], with no shell in between, so
    // quotes in the JSON need no escaping. Each key of pages becomes one archive member, and two
    // images and a folder entry are added.
    o.args = {"-c",
              "import json, sys, zipfile\n"
              "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
              "z.writestr('meta.json', sys.argv[2])\n"
              "for k, v in json.loads(sys.argv[3]).items(): z.writestr(k, json.dumps(v))\n"
              "z.writestr('images/a.png', b'x')\nz.writestr('images/b.png', b'y')\nz.writestr('images/sub/', b'')\n",
              out.string(), meta, pages};
    auto run = platform::run(o);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and the
    // path is returned anyway.
    EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->stderr : run.error());
    return out;
  }

  Result<json::Json> call(std::string name, const json::Json& args) {
    return test::call_command(app, table, std::move(name), json::dump_compact(args));
  }
  std::string answer(std::string name, const json::Json& args) {
    return test::answer_text(call(std::move(name), args));
  }

  // Order matters: home is derived from root, and both variables are set from them before app is
  // constructed. The constructor body, which creates the home folder, runs after all of these.
  test::TempDir root;
  fs::path home = root / "home";
  test::ScopedEnv home_env{"HOME", home.string()};
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "cfg").string()};
  app::App app;
  app::CommandTable table;
  test::MainLoop loop;
};

}  // namespace kovra::sketch
