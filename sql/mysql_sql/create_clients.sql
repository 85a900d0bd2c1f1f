-- s_client_password holds an argon2id hash (about 100 characters).
CREATE TABLE vx2_clients (
  i_client_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  i_client_server_id INT NOT NULL,
  s_client_name VARCHAR(255),
  s_client_password VARCHAR(255),
  b_client_privilege_serveradmin TINYINT,
  dt_client_created VARCHAR(32),
  dt_client_lastonline VARCHAR(32),
  INDEX vx2_clients_server_name (i_client_server_id, s_client_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
