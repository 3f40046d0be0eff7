-- Event store of Qoro on SQLite.
-- Times are UTC texts 'YYYY-MM-DD HH:MM:SS.SSS', which compare correctly as
-- text. tbl_Event keeps its rowid: the clean-up statements cap their batches
-- through it. The column order of tbl_Event is part of the schema (the relay
-- inserts by position).

CREATE TABLE IF NOT EXISTS tbl_Channel (
  GUID VARCHAR(36) NOT NULL PRIMARY KEY,
  Name VARCHAR(255) NOT NULL,
  CONSTRAINT UQ_Channel_Name UNIQUE (Name)
);

CREATE TABLE IF NOT EXISTS tbl_Listener (
  GUID VARCHAR(36) NOT NULL PRIMARY KEY,
  Name VARCHAR(255) NOT NULL,
  CONSTRAINT UQ_Listener_Name UNIQUE (Name)
);

CREATE TABLE IF NOT EXISTS tbl_Subscription (
  GUID VARCHAR(36) NOT NULL PRIMARY KEY,
  ChannelGUID VARCHAR(36) NOT NULL,
  ListenerGUID VARCHAR(36) NOT NULL,
  CONSTRAINT UQ_Subscription UNIQUE (ChannelGUID, ListenerGUID)
);

CREATE TABLE IF NOT EXISTS tbl_Client (
  GUID VARCHAR(36) NOT NULL PRIMARY KEY,
  AppName VARCHAR(255) NOT NULL,
  AppId VARCHAR(255),
  ComputerName VARCHAR(255) NOT NULL,
  CONSTRAINT UQ_Client UNIQUE (AppName, AppId, ComputerName)
);

CREATE TABLE IF NOT EXISTS tbl_Event (
  GUID VARCHAR(36) NOT NULL PRIMARY KEY,
  ChannelGUID VARCHAR(36) NOT NULL,
  ListenerGUID VARCHAR(36) NOT NULL,
  SentTime TIMESTAMP NOT NULL,
  DelayInterval INTEGER,
  Processed INTEGER NOT NULL DEFAULT 0,
  LockTime TIMESTAMP,
  LockBy VARCHAR(36),
  Data TEXT
);

CREATE INDEX IF NOT EXISTS IX_Event_Queue ON tbl_Event (ListenerGUID, Processed, LockBy, SentTime);
CREATE INDEX IF NOT EXISTS IX_Event_Sent ON tbl_Event (Processed, SentTime);
CREATE INDEX IF NOT EXISTS IX_Event_Lock ON tbl_Event (Processed, LockTime);
