#pragma once
// The settings of a sink_ftp node, read and checked before any row is read.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "connectors/ftp_resource.h"
#include "nodes/sink_ftp/sink_ftp_payload.h"
#include "plan/node_spec.h"

namespace velmora::nodes::sink_ftp {

enum class FtpWriteMode { overwrite, append, create_new, error };

struct SinkFtpSettings {
  connectors::FtpResource resource;
  std::string target_path;  // with the compression suffix
  std::string zip_entry_name;
  FtpWriteMode write_mode = FtpWriteMode::overwrite;
  bool raw_field_mode = false;
  std::string format;
  std::string compression = "none";
  std::string encoding = "utf-8";
  bool atomic = true;
  bool create_dirs = true;
  std::optional<std::uint32_t> permissions;
  std::string output_mode = "signal";
  RecordWriterOptions writer;
};

// The messages of the checks, in the order they are made: "no FTP resource configured (select
// a connection in the node panel)", "no file name: set the remote directory and the file name",
// "file format '{}' is not available — choose csv, tsv, json, jsonl, xml or excel",
// "compression '{}' is not available — choose none, gzip or zip", "append works with CSV, TSV
// and JSON Lines, without ZIP (here: {}{})", "file permissions '{}' are not a valid octal mode
// (e.g. 644)".
Result<SinkFtpSettings> read_sink_ftp_settings(const plan::NodeSpec& spec, std::string_view run_id);

}  // namespace velmora::nodes::sink_ftp
