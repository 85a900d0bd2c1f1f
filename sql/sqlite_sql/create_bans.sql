CREATE TABLE vx2_bans (
  i_ban_id INTEGER PRIMARY KEY AUTOINCREMENT,
  i_ban_server_id INTEGER NOT NULL,
  s_ban_ip TEXT,
  dt_ban_created TEXT,
  i_ban_minutes INTEGER,
  s_ban_by TEXT
);
