CREATE TABLE vx2_channels (
  i_channel_id INTEGER PRIMARY KEY AUTOINCREMENT,
  i_channel_parent_id INTEGER,
  i_channel_server_id INTEGER NOT NULL,
  s_channel_name TEXT,
  s_channel_topic TEXT,
  s_channel_description TEXT,
  s_channel_password TEXT,
  i_channel_codec INTEGER,
  i_channel_maxusers INTEGER,
  i_channel_order INTEGER,
  b_channel_flag_moderated INTEGER,
  b_channel_flag_hierarchical INTEGER,
  b_channel_flag_default INTEGER,
  dt_channel_created TEXT
);
CREATE INDEX vx2_channels_server ON vx2_channels (i_channel_server_id);
