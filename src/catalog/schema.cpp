/*
 * Brings the database up to the tables and the column the catalog needs. Steps already done are
 * passed over, so it can run again at each start or after a run that stopped halfway. The songs
 * table must exist beforehand.
 */
#include "catalog/catalog.h"

namespace keldrin::catalog {

Status migrate(db::Connection& c) {
  auto r = c.exec(R"sql(
CREATE TABLE IF NOT EXISTS cat_contacts (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'label',
  email TEXT NOT NULL DEFAULT '',
  submit_url TEXT NOT NULL DEFAULT '',
  genres TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  archived INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS cat_pitches (
  id INTEGER PRIMARY KEY,
  song_id INTEGER NOT NULL,
  contact_id INTEGER NOT NULL REFERENCES cat_contacts(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'todo',
  subject TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  sent_at INTEGER,
  follow_up_at INTEGER,
  updated_at INTEGER NOT NULL,
  UNIQUE(song_id, contact_id)
);
)sql");
  if (!r) return r;
  // SQLite has no IF NOT EXISTS for ADD COLUMN, so the column is looked up first.
  auto has = c.has_column("songs", "pitch_link");
  if (!has) return fail(has.error());
  if (*has) return {};
  return c.exec("ALTER TABLE songs ADD COLUMN pitch_link TEXT NOT NULL DEFAULT ''");
}

}  // namespace keldrin::catalog
