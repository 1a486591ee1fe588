-- The gateway's schema. Columns of every table that is read whole follow the
-- order of its row record; JSON columns are never NULL. Times are UTC
-- wall-clock values. No foreign keys: link rows and rooms outlive the rows
-- they point at until the services remove them.

CREATE TABLE IF NOT EXISTS configuration (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64) NOT NULL,
  params JSON NOT NULL,
  UNIQUE KEY configuration_name (name)
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS controller (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  type VARCHAR(32) NOT NULL,
  name VARCHAR(255) NOT NULL,
  settings JSON NOT NULL,
  info JSON NOT NULL
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS controller_instance_xref (
  controller_id INT NOT NULL,
  instance_id INT NOT NULL,
  params JSON NOT NULL,
  UNIQUE KEY controller_instance_pair (controller_id, instance_id),
  KEY controller_instance_by_instance (instance_id)
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS controller_section_xref (
  controller_id INT NOT NULL,
  section_id INT NOT NULL,
  params JSON NOT NULL,
  KEY controller_section_by_controller (controller_id),
  KEY controller_section_by_section (section_id)
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS controller_room_xref (
  controller_id INT NOT NULL,
  room_id INT NOT NULL,
  params JSON NOT NULL,
  KEY controller_room_by_controller (controller_id),
  KEY controller_room_by_room (room_id)
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS controller_icon_xref (
  controller_id INT NOT NULL,
  icon_uuid VARCHAR(64) NOT NULL,
  params JSON NOT NULL,
  UNIQUE KEY controller_icon_pair (controller_id, icon_uuid)
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS hardware_bus (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL,
  is_default BOOLEAN NOT NULL DEFAULT FALSE,
  type VARCHAR(16) NOT NULL,
  params JSON NOT NULL,
  KEY hardware_bus_by_type (type)
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS icon (
  uuid VARCHAR(64) NOT NULL PRIMARY KEY,
  name VARCHAR(255) NOT NULL,
  path VARCHAR(255) NOT NULL,
  tags JSON NOT NULL,
  is_local BOOLEAN NOT NULL DEFAULT FALSE
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS device (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  uuid VARCHAR(64) NOT NULL,
  template JSON NOT NULL,
  is_local BOOLEAN NOT NULL DEFAULT FALSE,
  is_committed BOOLEAN NOT NULL DEFAULT FALSE,
  is_archived BOOLEAN NOT NULL DEFAULT FALSE,
  vimbrel_status VARCHAR(32) NOT NULL DEFAULT 'none',
  KEY device_by_uuid (uuid)
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS instance (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  room_id INT NULL,
  device_uuid VARCHAR(64) NULL,
  hardware_bus_id INT NULL,
  state_id INT NOT NULL DEFAULT 0,
  device_data JSON NOT NULL,
  configuration JSON NOT NULL,
  KEY instance_by_bus (hardware_bus_id)
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS `user` (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  login VARCHAR(255) NOT NULL,
  password VARCHAR(255) NOT NULL,
  name VARCHAR(255) NOT NULL,
  email VARCHAR(255) NULL,
  admin BOOLEAN NOT NULL DEFAULT FALSE,
  UNIQUE KEY user_login (login)
) DEFAULT CHARACTER SET utf8mb4;

-- The store stamps each entry itself, to the second, in UTC.
CREATE TABLE IF NOT EXISTS log (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  timestamp DATETIME NOT NULL DEFAULT (UTC_TIMESTAMP()),
  logType VARCHAR(64) NOT NULL,
  severity INT NOT NULL,
  messageKey VARCHAR(255) NOT NULL,
  params JSON NOT NULL,
  KEY log_by_timestamp (timestamp)
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS section (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL,
  is_local BOOLEAN NOT NULL DEFAULT FALSE,
  is_default BOOLEAN NOT NULL DEFAULT FALSE
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS room (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL,
  section_id INT NOT NULL,
  is_local BOOLEAN NOT NULL DEFAULT FALSE,
  is_default BOOLEAN NOT NULL DEFAULT FALSE,
  KEY room_by_section (section_id)
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS vendor (
  uuid VARCHAR(64) NOT NULL PRIMARY KEY,
  name VARCHAR(255) NOT NULL,
  long_name VARCHAR(255) NOT NULL,
  country_code VARCHAR(16) NOT NULL,
  logo_url VARCHAR(1024) NOT NULL,
  website_url VARCHAR(1024) NOT NULL,
  is_local BOOLEAN NOT NULL DEFAULT FALSE
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS category (
  category VARCHAR(255) NOT NULL PRIMARY KEY,
  parent_category VARCHAR(255) NULL,
  translations JSON NOT NULL,
  is_local BOOLEAN NOT NULL DEFAULT FALSE
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS update_log (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  timestamp DATETIME(6) NOT NULL,
  from_date DATETIME(6) NULL,
  source VARCHAR(32) NOT NULL,
  `trigger` VARCHAR(32) NOT NULL,
  status VARCHAR(32) NOT NULL,
  changes JSON NOT NULL,
  KEY update_log_by_source (source, timestamp)
) DEFAULT CHARACTER SET utf8mb4;

-- One report per template and state: a repeated report is skipped.
CREATE TABLE IF NOT EXISTS template_state_log (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  timestamp DATETIME(6) NOT NULL,
  template_uuid VARCHAR(64) NOT NULL,
  state VARCHAR(32) NOT NULL,
  is_synced BOOLEAN NOT NULL DEFAULT FALSE,
  UNIQUE KEY template_state_once (template_uuid, state)
) DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS firmware_update_log (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  timestamp DATETIME(6) NOT NULL,
  repository VARCHAR(64) NOT NULL,
  old_version VARCHAR(64) NOT NULL,
  new_version VARCHAR(64) NOT NULL,
  is_synced BOOLEAN NOT NULL DEFAULT FALSE
) DEFAULT CHARACTER SET utf8mb4;
