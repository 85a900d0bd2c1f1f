CREATE TABLE vx2_channel_privileges (
  i_cp_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  i_cp_server_id INT NOT NULL,
  i_cp_client_id INT NOT NULL,
  i_cp_channel_id INT NOT NULL,
  b_cp_flag_admin TINYINT,
  b_cp_flag_autoop TINYINT,
  b_cp_flag_autovoice TINYINT,
  INDEX vx2_channel_privileges_channel (i_cp_server_id, i_cp_channel_id, i_cp_client_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
