/*
 * Checks the registered command table against a fixture list of names and modes. A registered
 * command must be in the list with the same mode, while a listed name that is not registered is
 * only counted and reported.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "lib/commands.hpp"
#include "lib/dispatcher.hpp"

namespace kovra::app {
namespace {

// The program's 250 command names with their modes, one "name S|A" a line.
std::map<std::string, Mode> expected_commands() {
  std::ifstream in(std::filesystem::path(KOVRA_TEST_FIXTURES) / "shell" / "fixtures" / "command-names.txt");
  std::map<std::string, Mode> names;
  std::string name, mode;
  // Reads pairs split by whitespace; a file that cannot be opened gives an empty map, which the
  // size check in the first test catches.
  while (in >> name >> mode) {
    EXPECT_TRUE(mode == "S" || mode == "A") << name << " " << mode;
    EXPECT_TRUE(names.emplace(name, mode == "S" ? Mode::Sync : Mode::Async).second) << "listed twice: " << name;
  }
  return names;
}

TEST(CommandNames, FixtureListsEveryCommandOnce) {
  auto names = expected_commands();
  ASSERT_EQ(names.size(), 250u);
  size_t sync = 0;
  for (const auto& [name, mode] : names) {
    // Adds 1 for a Sync command and 0 otherwise; the two totals below, 105 and 145, make up the
    // 250.
    sync += mode == Mode::Sync;
    EXPECT_TRUE(valid_command_name(name)) << name;
  }
  EXPECT_EQ(sync, 105u);
  EXPECT_EQ(names.size() - sync, 145u);
}

TEST(CommandNames, RegisteredCommandsAreKnownWithTheirMode) {
  auto names = expected_commands();
  const CommandTable& table = command_table();
  for (const Command& command : table.commands()) {
    auto it = names.find(command.name);
    if (it == names.end()) {
      ADD_FAILURE() << "not a command of the program: " << command.name;
      // There is no list entry to compare with, so `it` must not be dereferenced.
      continue;
    }
    EXPECT_EQ(command.mode == Mode::Sync, it->second == Mode::Sync) << command.name << " runs in the wrong mode";
    // Compares addresses, so two table entries sharing a name fail here: find() can return only
    // one of them.
    EXPECT_EQ(table.find(command.name), &command);
  }
  size_t missing = 0;
  for (const auto& [name, mode] : names) missing += table.find(name) == nullptr;
  std::cout << "commands registered: " << table.size() << " of " << names.size() << ", " << missing
            << " not yet registered\n";
  ::testing::Test::RecordProperty("unregistered_commands", static_cast<int>(missing));
}

}  // namespace
}  // namespace kovra::app
