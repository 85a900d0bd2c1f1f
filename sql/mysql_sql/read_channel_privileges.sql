SELECT cp.i_cp_client_id, c.s_client_name, cp.b_cp_flag_admin, cp.b_cp_flag_autoop, cp.b_cp_flag_autovoice
FROM vx2_channel_privileges cp
JOIN vx2_clients c ON c.i_client_id = cp.i_cp_client_id
WHERE cp.i_cp_server_id = :iServerID AND cp.i_cp_channel_id = :iChannelID
ORDER BY c.s_client_name;
