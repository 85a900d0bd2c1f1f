CREATE TABLE vx2_channels (
  i_channel_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  i_channel_parent_id INT,
  i_channel_server_id INT NOT NULL,
  s_channel_name VARCHAR(255),
  s_channel_topic TEXT,
  s_channel_description TEXT,
  s_channel_password VARCHAR(255),
  i_channel_codec INT,
  i_channel_maxusers INT,
  i_channel_order INT,
  b_channel_flag_moderated TINYINT,
  b_channel_flag_hierarchical TINYINT,
  b_channel_flag_default TINYINT,
  dt_channel_created VARCHAR(32),
  INDEX vx2_channels_server (i_channel_server_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
