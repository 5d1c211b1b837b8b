#pragma once
// The contact commands: one contact saved from the form, rows added in bulk, a pasted list
// imported, a contact archived. All run on the main thread and hold the `Library` lock from their
// first statement to the "catalog-changed" event; no change runs in a transaction, so a failing
// statement keeps the rows written before it.
#include <cstdint>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

namespace keldrin::catalog {

// Saves a contact: an `id` that is a JSON integer updates that row (answered even when no row has
// it), anything else inserts. Refusals are sentences checked before the lock; answers the id.
Result<std::int64_t> catalog_save_contact(host::App& app, Library& lib, JsonObject contact);

// Adds the first 1000 rows that have a name, an address or link, and no stored twin; answers
// {"added", "skipped"} with counts.
Result<OJson> catalog_add_contacts(host::App& app, Library& lib, std::vector<JsonObject> rows);

// Adds the contacts of a pasted list (its first 2000 lines); answers {"added", "skipped"} with the
// lines that could not be read, each cut to 80 characters.
Result<OJson> catalog_import_contacts(host::App& app, Library& lib, std::string text);

// Archives a contact or takes it out of the archive; an unknown id changes nothing.
Status catalog_archive_contact(host::App& app, Library& lib, std::int64_t id, bool archived);

}  // namespace keldrin::catalog
