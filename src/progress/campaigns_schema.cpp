/*
 * Brings the database to the shape the campaign code expects, and can be run at each start because
 * steps already done are skipped.
 */
#include "progress/campaigns.h"

namespace keldrin::campaigns {

Status migrate(db::Connection& c) {
  // A table that exists is left exactly as it is, so a column added to this text later won't reach
  // older databases; it needs a step like the one for songs below.
  auto r = c.exec(R"sql(
CREATE TABLE IF NOT EXISTS campaigns (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  due TEXT NOT NULL,
  target INTEGER NOT NULL DEFAULT 0,
  goal_stage TEXT NOT NULL DEFAULT 'Ready',
  public INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  completed_at INTEGER,
  archived INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS campaign_songs (
  campaign_id INTEGER NOT NULL REFERENCES campaigns(id) ON DELETE CASCADE,
  song_id INTEGER NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY(campaign_id, song_id)
);
CREATE TABLE IF NOT EXISTS speedruns (
  id INTEGER PRIMARY KEY,
  song_id INTEGER,
  category TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER NOT NULL,
  total_ms INTEGER,
  completed INTEGER NOT NULL DEFAULT 0,
  splits TEXT NOT NULL DEFAULT '[]'
);
)sql");
  if (!r) return r;
  auto has = c.has_column("songs", "release_date");
  if (!has) return fail(has.error());
  // Returns before a transaction is begun, since SQLite refuses to add a column twice.
  if (*has) return {};
  // Both columns in one transaction: the presence of release_date alone decides next time.
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(tx.error());
  if (auto a = c.exec("ALTER TABLE songs ADD COLUMN release_date TEXT;"
                      "ALTER TABLE songs ADD COLUMN release_public INTEGER NOT NULL DEFAULT 0;");
      !a)
    return a;
  // Until this commit neither column is kept, so a failed attempt starts afresh next time.
  return tx->commit();
}

}  // namespace keldrin::campaigns
