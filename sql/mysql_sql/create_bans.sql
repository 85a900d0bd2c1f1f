CREATE TABLE vx2_bans (
  i_ban_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  i_ban_server_id INT NOT NULL,
  s_ban_ip VARCHAR(255),
  dt_ban_created VARCHAR(32),
  i_ban_minutes INT,
  s_ban_by TEXT,
  INDEX vx2_bans_server (i_ban_server_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
