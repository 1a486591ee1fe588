#pragma once
// The settings of every daemon, as LoadConfiguration returns them. The first
// six members are records of their own; Configuration derives from them so
// that their fields read as fields of the whole record and each can still be
// handed alone to the service that needs it. The record holds clear
// passwords: it is never logged.

#include <chrono>
#include <cstdint>
#include <string>

namespace zorian::config {

struct ConfigurationDB {
  std::string DBMigrationsPath;
  std::string DBHost;
  std::string DBUser;
  std::string DBPassword;
  std::string DBName;
};

struct ConfigurationInflux {
  std::string InfluxHost;
  std::string InfluxUser;
  std::string InfluxPassword;
  std::string InfluxDBName;
  std::string InfluxDBRetention;
};

struct ConfigurationCrypto {
  std::string CryptoI2CPort;
  int CryptoI2CDeviceAddress = 0;
  std::string CryptoFallbackPrivateKeyPath;
  std::string CryptoSNOverride;
};

struct ConfigurationSupport {
  std::string SupportUser;
  std::string SupportServer;
  int SupportServerPort = 0;
  std::string SupportKeyPath;
};

struct ConfigurationLogging {
  // The text log's level, 0 panic ... 6 trace.
  unsigned LogLevel = 0;
};

struct ConfigurationVimbrel {
  std::string VimbrelURL;
  bool LegacyMode = false;
  std::string LegacyKey;
};

struct Configuration : ConfigurationDB,
                       ConfigurationInflux,
                       ConfigurationCrypto,
                       ConfigurationSupport,
                       ConfigurationLogging,
                       ConfigurationVimbrel {
  int COMPort = 0;
  int FibaroHC2ListenPort = 0;
  int FibaroHC3ListenPort = 0;
  std::string TransceiverHost;
  int TransceiverRS485Port = 0;
  int TransceiverTCPPort = 0;
  int TransceiverDALIPort = 0;
  std::string IconsPath;
  std::string RIRIUrl;
  std::string UpdateServer;
  std::chrono::minutes RepositoryUpdateInterval{0};
  std::string BackupPath;
  std::chrono::minutes BackupAutomaticBackupInterval{0};
  bool CETestMode = false;
};

}  // namespace zorian::config
