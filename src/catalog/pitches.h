#pragma once
// The pitch checklist of a song: pitches added to contacts, their status machine with dated sends
// and follow-ups, the song's pitch link, and opening a pitch in the user's mail or the contact's
// form. All run on the main thread; the changing commands hold the `Library` lock from their first
// statement to the "catalog-changed" event, without a transaction.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::catalog {

// How long after a send a follow-up falls due.
inline constexpr std::int64_t follow_up_ms = 604'800'000;

// Puts the song on the list of each contact (a pitch that exists stays as it is); answers how many
// pitches are new. The first failing insert ends the call, keeping those before it.
Result<std::int64_t> catalog_add_pitches(host::App& app, Library& lib, std::int64_t song_id,
                                         std::vector<std::int64_t> contact_ids);

// Applies "status", "followed_up", "subject" and "body" of `fields`, in that order; the clock is
// read once, under the lock, and that instant dates every statement.
Status update_pitch(host::App& app, Library& lib, std::int64_t id, const Json& fields,
                    const std::function<std::int64_t()>& clock);
Status catalog_update_pitch(host::App& app, Library& lib, std::int64_t id, JsonObject fields);

Status catalog_remove_pitch(host::App& app, Library& lib, std::int64_t id);

// Stores the song's pitch link through the link check (blank clears it); answers what was stored.
Result<std::string> catalog_set_link(host::App& app, Library& lib, std::int64_t song_id, std::string link);

// Every byte of the UTF-8 text but letters, digits and "-._~" (and the bytes of `keep`) as "%XX".
std::string percent_encode(std::string_view text, std::string_view keep = {});

// The address a pitch opens: a mailto address when `mail` is exactly "mail", else the web mail
// compose page; the submission link when there is no address; none when there is neither.
std::optional<std::string> pitch_address(std::string_view email, std::string_view link, std::string_view subject,
                                         std::string_view body, std::string_view mail);

// Hands the pitch to the mail program, the web mail page or the contact's form; answers
// {"via": "email" | "form"}. Reads under the lock, opens after it; writes nothing.
Result<OJson> catalog_open_pitch(Library& lib, std::int64_t id);

}  // namespace keldrin::catalog
