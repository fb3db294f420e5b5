-- devices.db as an early store wrote it: the created columns only, before any migration.
CREATE TABLE devices (device_id TEXT PRIMARY KEY, account TEXT NOT NULL, label TEXT NOT NULL, enrolled TEXT NOT NULL, last_seen TEXT, credential_hash TEXT NOT NULL UNIQUE, superseded_by TEXT, superseded_at TEXT);
CREATE TABLE set_ownership (account TEXT NOT NULL, set_id TEXT NOT NULL, device_id TEXT NOT NULL, PRIMARY KEY (account, set_id));
CREATE TABLE support_access (id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, device_id TEXT NOT NULL, label TEXT NOT NULL, kind TEXT NOT NULL, began TEXT NOT NULL, last_used TEXT, ended TEXT, ended_why TEXT, reads INTEGER NOT NULL DEFAULT 0, detail TEXT);
CREATE TABLE restore_requests (id TEXT PRIMARY KEY, account TEXT NOT NULL, from_device TEXT NOT NULL, from_label TEXT NOT NULL, to_device TEXT NOT NULL, to_label TEXT NOT NULL, created TEXT NOT NULL, sealed TEXT NOT NULL, state TEXT NOT NULL, taken TEXT, finished TEXT, files INTEGER, failed INTEGER, result TEXT);
CREATE TABLE daily (day TEXT PRIMARY KEY, written TEXT NOT NULL, accounts INTEGER NOT NULL, computers INTEGER NOT NULL, archives INTEGER NOT NULL, runs INTEGER NOT NULL, chunks INTEGER NOT NULL, bytes INTEGER NOT NULL, free_bytes INTEGER);
CREATE TABLE restores (id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, device_id TEXT NOT NULL, label TEXT NOT NULL, began TEXT NOT NULL, ended TEXT NOT NULL, chunks INTEGER NOT NULL, bytes INTEGER NOT NULL, set_id TEXT, under_support INTEGER NOT NULL DEFAULT 0);
CREATE TABLE account_mail (account TEXT PRIMARY KEY, wants INTEGER NOT NULL, address TEXT NOT NULL, set_by TEXT NOT NULL, set_at TEXT NOT NULL);

INSERT INTO devices VALUES ('0a1b2c3d4e5f60718293a4b5c6d7e8f9', 'alice', 'old laptop', '1600000000', '1600000500', '4f1d7b0e8d1b8e6f2a9c3d5e7f9a1b3c5d7e9f1a3b5c7d9e1f3a5b7c9d1e3f5a', NULL, NULL);
INSERT INTO set_ownership VALUES ('alice', 'documents', '0a1b2c3d4e5f60718293a4b5c6d7e8f9');
INSERT INTO support_access (account, device_id, label, kind, began) VALUES ('alice', '0a1b2c3d4e5f60718293a4b5c6d7e8f9', 'old laptop', 'granted', '1600000600');
INSERT INTO daily VALUES ('2020-09-13', '1600000000', 1, 1, 1, 4, 100, 123456, NULL);
INSERT INTO account_mail VALUES ('alice', 1, 'alice@example.com', 'the computer', '1600000000');
INSERT INTO account_mail VALUES ('bob', 0, 'bob@example.com', 'the settings page', '1600000000');
