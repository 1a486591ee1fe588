-- The gateway settings row. It is only ever updated, so it must exist from
-- the first start on (and again after a factory reset).
INSERT INTO configuration (name, params) VALUES
  ('zorian', '{"name":"zoRIAN","logLevel":4,"recordLogLevel":4,"updateLevel":"release","wizardDone":false,"wizardStep":0}')
ON DUPLICATE KEY UPDATE name = name;
