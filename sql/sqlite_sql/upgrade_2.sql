-- Databases from before the high-rate Speex codecs.
ALTER TABLE vx2_servers ADD COLUMN b_server_allow_codec_speex15000 INTEGER;
ALTER TABLE vx2_servers ADD COLUMN b_server_allow_codec_speex18200 INTEGER;
ALTER TABLE vx2_servers ADD COLUMN b_server_allow_codec_speex24600 INTEGER;
