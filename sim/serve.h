// Serving the line: the loop that answers each data byte and tells the transfers apart.
#pragma once

#include "sim/device.h"
#include "sim/files.h"
#include "sim/options.h"

// Opens the line (a fresh pseudo-terminal behind the port link, or with --port the serial port)
// and serves it until a stop is asked for, the hangup fault, or the end of the COMMAND; runs the
// COMMAND if there is one. Saves the image after each transfer and at the end. Returns the exit
// status of quillbox-sim: 2 when the line cannot be opened, 3 when the last save failed, whatever
// else happened.
int serve(const options& opts, device_state& device, image_file& image);
