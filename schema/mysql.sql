-- Event store of Qoro on MySQL or MariaDB (InnoDB, utf8mb4).
-- Times are UTC (UTC_TIMESTAMP(3)), in milliseconds.
-- The relay names the columns it inserts; columns added later come last, where
-- an upgrade of an older store adds them.
-- A store made with whole-second times (DATETIME) is changed to DATETIME(3)
-- when Qoro starts on it (UpgradeEventStoreSchema).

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

-- tbl_Event's two indexes: IX_Event_Queue serves a listener's pending rows
-- in SentTime order (Processed = 0, LockBy IS NULL or a client's GUID,
-- ListenerGUID) and the stale locks (Processed = 0, LockBy IS NOT NULL: the
-- batches in flight); IX_Event_Sent serves the purge of processed rows by
-- age. Each lock and mark of a row changes every index holding LockBy or
-- Processed, so there is no third one.
CREATE TABLE IF NOT EXISTS tbl_Event (
  GUID VARCHAR(36) NOT NULL,
  ChannelGUID VARCHAR(36) NOT NULL,
  ListenerGUID VARCHAR(36) NOT NULL,
  SentTime DATETIME(3) NOT NULL,
  DelayInterval INT NULL,
  Processed INT NOT NULL DEFAULT 0,
  LockTime DATETIME(3) NULL,
  LockBy VARCHAR(36) NULL,
  Data LONGTEXT NULL,
  -- Delivery limits (dead-letter listeners): how often a reader locked the
  -- row, and the listener it was moved away from when it was dead-lettered.
  DeliveryCount INT NOT NULL DEFAULT 0,
  DeadLetteredFrom VARCHAR(36) NULL,
  PRIMARY KEY (GUID),
  KEY IX_Event_Queue (Processed, LockBy, ListenerGUID, SentTime),
  KEY IX_Event_Sent (Processed, SentTime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Owners of channels and listeners, used only when accounts are isolated
-- (LocalKeepra.ini, [AccessControl] IsolateAccounts=1): the organisation
-- account of the session that registered each one. ObjectGUID is the GUID of
-- a channel or a listener; one without a row has no owner.

CREATE TABLE IF NOT EXISTS tbl_Owner (
  ObjectGUID VARCHAR(36) NOT NULL,
  AccountID VARCHAR(255) NOT NULL,
  PRIMARY KEY (ObjectGUID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Delivery limits of listeners (dead-letter listeners): a listener with a
-- row whose MaxDeliveries is above 0 moves an event that was handed out that
-- often and comes back to the listener DeadLetterGUID instead. A listener
-- without a row has no limit. Kept apart from tbl_Listener so that a store
-- of an earlier version gets it as a new table.

CREATE TABLE IF NOT EXISTS tbl_DeadLetter (
  ListenerGUID VARCHAR(36) NOT NULL,
  MaxDeliveries INT NOT NULL DEFAULT 0,
  DeadLetterGUID VARCHAR(36) NULL,
  PRIMARY KEY (ListenerGUID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
