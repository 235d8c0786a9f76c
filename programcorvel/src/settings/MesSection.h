#pragma once
// The [mes] section of KMZ700PRG.ini (settings/Settings.h): the plant's MES broker that every
// run is reported to, as IPC-CFX messages over AMQP 1.0 (mes/Mes.h). Off without the section.
//
//   [mes]
//   amqp = amqps://mes-broker:5671   the broker: amqp:// (no encryption) or amqps:// (TLS)
//   target = /exchange/cfx           the broker's address the messages go to
//   handle = KMZ700PRG.bench-3       optional, this station's CFX handle; by default
//                                    KMZ700PRG. and the bench's name
//   user = bench                     optional, with a password in one of the register's
//   password = ...                   three forms (password, password-file,
//                                    password-protected)
//   tls = verify-full                optional with amqps://: verify-full (the default: the
//                                    broker's certificate must come from the CA and name its
//                                    host) or require (encrypted, the certificate not checked);
//                                    off: a password may cross an amqp:// link in clear
//   ca-file = /etc/ssl/line-ca.crt   the CA of the broker's certificate (on Windows as PKCS#12,
//                                    .p12 or .pfx); the CAs the system trusts when left out
#include <map>
#include <string>

struct MesSettings {
    bool On = false;  // a [mes] section with its broker
    std::string Url;  // as written, without a password
    bool Secure = false;  // amqps://
    bool Verify = true;   // amqps://: the certificate checked (tls = verify-full)
    bool PasswordInClear = false;  // amqp:// with a password: "tls = off" says it may
    std::string Host;
    int Port = 0;
    std::string Target;
    std::string Handle;  // empty: built from the bench's name (MesHandle)
    std::string User, Password;
    std::string ClearPasswordFile;
    std::string CaFile;
};

// The broker's address (`amqp`) into Url, Secure, Host and Port: amqp[s]://HOST[:PORT] and
// nothing after, the port 5672 (amqp) or 5671 (amqps) when left out. False when it is not one.
bool ReadBrokerUrl(const std::string& url, MesSettings& settings);

// One line of [mes]; empty when good, else what is wrong. The lines are kept in `values` for
// FinishMesSection.
std::string ReadMesLine(const std::string& key, const std::string& value, std::map<std::string, std::string>& values);

// After the file's last line, when it has a [mes] section: the settings made from its lines,
// the password read from wherever it is given. False with `problem` naming the file.
bool FinishMesSection(const std::string& path, std::map<std::string, std::string>& values, MesSettings& settings,
                      std::string& problem);

// The station's CFX handle: the settings' handle, else "KMZ700PRG." and the bench's name.
std::string MesHandle(const MesSettings& settings, const std::string& bench);
