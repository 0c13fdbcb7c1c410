/*
 * Compares hook tokens and reads transcripts under a time limit, with a detached thread doing the
 * file work while the caller waits on shared state.
 */
#include "hooks/services.hpp"

#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread_name.hpp"

namespace kovra::hooks {

bool tokens_equal(std::string_view a, std::string_view b) {
  // Two empty tokens do not match, so a session without a token is not matched by a request that
  // sends none.
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

TranscriptReading read_transcript_within(const StatusServices& services, const std::string& path, bool with_title,
                                         std::chrono::milliseconds limit) {
  if (!services.read_hook_transcript && !(with_title && services.first_user_request_of)) return {};
  // Shared with the reader, which may outlive this call.
  struct Shared {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    TranscriptReading reading;
  };
  auto shared = std::make_shared<Shared>();
  // Path and readers are captured by value, because the thread may still run after the caller's
  // references are gone.
  auto read = [shared, path, step = services.read_hook_transcript,
               title = with_title ? services.first_user_request_of : nullptr] {
    platform::set_current_thread_name("kovra-hook-read");
    TranscriptReading r;
    if (step) r.step = step(path);
    if (title) r.title = title(path);
    {
      // Locked only after the reading: wait_for must retake this mutex to return, so holding it
      // during a slow read would defeat the limit.
      std::lock_guard lock(shared->mu);
      shared->reading = std::move(r);
      shared->done = true;
    }
    shared->done_cv.notify_all();
  };
  try {
    std::thread(std::move(read)).detach();
  } catch (const std::system_error&) {
    return {};  // no thread: no transcript, as for an unreadable one
  }
  std::unique_lock lock(shared->mu);
  if (!shared->done_cv.wait_for(lock, limit, [&] { return shared->done; })) return {};
  return std::move(shared->reading);
}

}  // namespace kovra::hooks
