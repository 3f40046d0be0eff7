-- Event store of Qoro on MySQL or MariaDB (InnoDB, utf8mb4).
-- Times are UTC (UTC_TIMESTAMP()). The column order of tbl_Event is part of
-- the schema (the relay inserts by position).

CREATE TABLE IF NOT EXISTS tbl_Channel (
  GUID VARCHAR(36) NOT NULL,
  Name VARCHAR(255) NOT NULL,
  PRIMARY KEY (GUID),
  UNIQUE KEY UQ_Channel_Name (Name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tbl_Listener (
  GUID VARCHAR(36) NOT NULL,
  Name VARCHAR(255) NOT NULL,
  PRIMARY KEY (GUID),
  UNIQUE KEY UQ_Listener_Name (Name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tbl_Subscription (
  GUID VARCHAR(36) NOT NULL,
  ChannelGUID VARCHAR(36) NOT NULL,
  ListenerGUID VARCHAR(36) NOT NULL,
  PRIMARY KEY (GUID),
  UNIQUE KEY UQ_Subscription (ChannelGUID, ListenerGUID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tbl_Client (
  GUID VARCHAR(36) NOT NULL,
  AppName VARCHAR(255) NOT NULL,
  AppId VARCHAR(255) NOT NULL DEFAULT '',
  ComputerName VARCHAR(255) NOT NULL,
  PRIMARY KEY (GUID),
  UNIQUE KEY UQ_Client (AppName, AppId, ComputerName)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tbl_Event (
  GUID VARCHAR(36) NOT NULL,
  ChannelGUID VARCHAR(36) NOT NULL,
  ListenerGUID VARCHAR(36) NOT NULL,
  SentTime DATETIME NOT NULL,
  DelayInterval INT NULL,
  Processed INT NOT NULL DEFAULT 0,
  LockTime DATETIME NULL,
  LockBy VARCHAR(36) NULL,
  Data LONGTEXT NULL,
  PRIMARY KEY (GUID),
  KEY IX_Event_Queue (ListenerGUID, Processed, LockBy, SentTime),
  KEY IX_Event_Sent (Processed, SentTime),
  KEY IX_Event_Lock (Processed, LockTime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
