-- Databases from before the first Speex codecs. Old rows read the new
-- columns as NULL, which counts as allowed.
ALTER TABLE vx2_servers ADD COLUMN b_server_allow_codec_speex2150 INTEGER;
ALTER TABLE vx2_servers ADD COLUMN b_server_allow_codec_speex3950 INTEGER;
ALTER TABLE vx2_servers ADD COLUMN b_server_allow_codec_speex5950 INTEGER;
ALTER TABLE vx2_servers ADD COLUMN b_server_allow_codec_speex8000 INTEGER;
ALTER TABLE vx2_servers ADD COLUMN b_server_allow_codec_speex11000 INTEGER;
