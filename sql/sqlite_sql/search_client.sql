-- The name is a LIKE pattern ("%" and "_" are wildcards, "!" takes the
-- next character as it is; the callers build it with LikePattern). SQLite
-- folds letter case only for A to Z; the MySQL script does the same.
SELECT i_client_id, s_client_name, b_client_privilege_serveradmin, dt_client_created, dt_client_lastonline
FROM vx2_clients
WHERE i_client_server_id = :iServerID AND s_client_name LIKE :sName ESCAPE '!'
ORDER BY s_client_name;
