// The terminal side of the phone remote: attachment counts per tab, the tab's
// recent output, live output subscriptions and raw input.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "app/app.hpp"
#include "pty/session.hpp"

namespace kovra::pty {

void mark_phone_attached(PhoneAttachCounts& counts, std::string_view tab_id);

// When the last phone leaves the tab: `mobile-inbound` {kind: "refit", tabId}.
void mark_phone_detached(app::App& app, PhoneAttachCounts& counts, std::string_view tab_id);

// The same `refit` for a tab a phone resized without holding it, unless a
// phone holds the tab now.
void refit_unless_held(app::App& app, PhoneAttachCounts& counts, std::string_view tab_id);

// The tab's output tail, oldest byte first; empty when there is none.
Bytes session_snapshot(OutputTails& tails, std::string_view tab_id);

// The pieces a subscription holds at most; past it, the subscriber is told
// it fell behind (and takes the tail again) instead of being buffered for.
inline constexpr std::size_t kSubscriptionPieces = 512;

// A new subscriber (id from the generation counter) at the end of the tab's list.
std::pair<std::uint64_t, core::Receiver<Bytes>> subscribe_output(OutputSubscribers& subscribers, std::string_view tab_id);

// Offers a piece of the tab's output to each of its subscribers without
// waiting for any; those that have gone are removed. The caller holds no
// lock of `subscribers`.
void publish_output(OutputSubscribers& subscribers, const std::string& tab_id, std::string_view piece);

// Removes the tab's subscribers with that id; an emptied list goes.
void unsubscribe_output(OutputSubscribers& subscribers, std::string_view tab_id, std::uint64_t subscriber_id);

// The tail and a subscription taken together, under the locks the reader
// takes per piece: every piece is either in the tail or in the subscription.
struct Attachment {
  Bytes snapshot;
  std::uint64_t subscriber_id = 0;
  core::Receiver<Bytes> output;
};
Attachment snapshot_and_subscribe(PtyTables& tables, std::string_view tab_id);

// Writes the phone's bytes to whatever session is live for the tab; failures
// and a missing session are ignored.
void send_phone_text(SessionTable& table, std::string_view tab_id, std::string_view bytes);

}  // namespace kovra::pty
