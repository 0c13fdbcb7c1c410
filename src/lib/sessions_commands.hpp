// The session-record commands of the front end: the conversation list,
// preview, search, export, details, deletion, compaction and renaming, and
// the artifacts of one conversation.
#pragma once

namespace kovra::app {

class CommandTable;

void register_sessions_commands(CommandTable& table);

}  // namespace kovra::app
