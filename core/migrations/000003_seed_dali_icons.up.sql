-- The icons that the built-in DALI templates show for their states, buttons
-- and level slider. Their images are built into the core daemon, which writes
-- them into the icons directory at start-up; the rows are part of the schema,
-- so they are there again after a factory reset.
INSERT INTO icon (uuid, name, path, tags, is_local) VALUES
  ('5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a01', 'DALI failure', '5b0c3e516f0a4d7e9a510d2f7c1e9a01.png', '["dali"]', FALSE),
  ('5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a02', 'DALI offline', '5b0c3e516f0a4d7e9a510d2f7c1e9a02.png', '["dali"]', FALSE),
  ('5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a03', 'Light off', '5b0c3e516f0a4d7e9a510d2f7c1e9a03.png', '["dali"]', FALSE),
  ('5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a04', 'Light on', '5b0c3e516f0a4d7e9a510d2f7c1e9a04.png', '["dali"]', FALSE),
  ('5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a05', 'Light toggle', '5b0c3e516f0a4d7e9a510d2f7c1e9a05.png', '["dali"]', FALSE),
  ('5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a06', 'Light level', '5b0c3e516f0a4d7e9a510d2f7c1e9a06.png', '["dali"]', FALSE),
  ('5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a07', 'DALI scene', '5b0c3e516f0a4d7e9a510d2f7c1e9a07.png', '["dali"]', FALSE),
  ('5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a08', 'DALI scene controller', '5b0c3e516f0a4d7e9a510d2f7c1e9a08.png', '["dali"]', FALSE),
  ('5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a09', 'Light dimmed low', '5b0c3e516f0a4d7e9a510d2f7c1e9a09.png', '["dali"]', FALSE),
  ('5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a0a', 'Light dimmed medium', '5b0c3e516f0a4d7e9a510d2f7c1e9a0a.png', '["dali"]', FALSE),
  ('5b0c3e51-6f0a-4d7e-9a51-0d2f7c1e9a0b', 'Light dimmed high', '5b0c3e516f0a4d7e9a510d2f7c1e9a0b.png', '["dali"]', FALSE)
ON DUPLICATE KEY UPDATE uuid = uuid;
