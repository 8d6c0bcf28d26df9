// The program's side of the field export: the two output files, the XDMF
// text, and the calls into the export module for the HDF5 file, loaded by
// the first open().
#include "output/field_export.h"

#include "core/messages.h"
#include "output/export_module.h"

#include "core/worker_pool.h"
#include "platform/module_loader.h"

#include <charconv>
#include <cstdio>

namespace {

// A null `module` means the load failed and `error` says why.
struct loaded_module {
    const export_module* module = nullptr;
    std::string error;
};

// Loaded on first use, once.
const loaded_module& export_module_loaded() {
    // The static local runs the lambda on the first call only, even when several threads arrive
    // together. A failure is kept too: later calls return the same error without trying again.
    static const loaded_module loaded = [] {
        loaded_module result;
        const auto entry = reinterpret_cast<export_module_entry>(
            pf_load_module_entry(pf_module_places(EXPORT_MODULE_FILE), EXPORT_MODULE_ENTRY, "export", result.error));
        // When no entry was found, `error` keeps what the loader put there; only an entry that
        // returns null gets the text set below.
        if (entry != nullptr) result.module = entry();
        if (entry != nullptr && result.module == nullptr) result.error = "cannot start the export module";
        return result;
    }();
    return loaded;
}

// The part after the last slash: "out/run.h5" gives "run.h5", a path without a slash comes back
// whole, and one ending in a slash gives an empty string.
std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Works one character at a time into a new string, so the ampersand of a replacement is never
// escaped again. Apostrophes pass unchanged, so the result suits element text and double-quoted
// attributes only.
std::string xml_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The fewest digits that read back as the same double, whatever the locale: 0.1 gives "0.1".
// std::to_chars writes no terminating zero, so the string is built from the start and end
// pointers; 32 characters hold any double.
std::string shortest(double v) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// The XDMF description of the exported frames of `h5_name`.
std::string xdmf_text(const grid_size& grid, bool cell_centred, const std::string& h5_name,
                      const std::vector<std::string>& groups, const std::vector<double>& times) {
    // XDMF lists structured dimensions slowest first: NX NY NZ for data
    // whose k runs fastest. The geometry places each point at x = i, y = j,
    // z = k, so the axes read naturally whatever the storage order.
    char dims[80];
    std::snprintf(dims, sizeof dims, "%d %d %d", grid.nx, grid.ny, grid.nz);
    // Cell data: the topology counts the corners, the fields the voxels.
    const int corner = cell_centred ? 1 : 0;
    // With cell data, a grid of 4 x 5 x 6 voxels has 5 x 6 x 7 corners; with node data both sizes
    // are equal.
    const grid_size lattice{grid.nx + corner, grid.ny + corner, grid.nz + corner};
    char lattice_dims[80];
    std::snprintf(lattice_dims, sizeof lattice_dims, "%d %d %d", lattice.nx, lattice.ny, lattice.nz);
    const std::string lattice_points = std::to_string(lattice.points());
    const char* geometry_path = cell_centred ? ":/geometry/corners" : ":/geometry/xyz";
    const char* centre = cell_centred ? "Cell" : "Node";
    const std::string h5 = xml_escaped(h5_name);
    std::string text =
        "<?xml version=\"1.0\" ?>\n"
        "<!DOCTYPE Xdmf SYSTEM \"Xdmf.dtd\" []>\n"
        "<Xdmf Version=\"3.0\">\n"
        "  <Domain>\n"
        "    <Grid Name=\"frames\" GridType=\"Collection\" CollectionType=\"Temporal\">\n";
    // `groups` and `times` run in parallel, so both need one entry per frame.
    for (std::size_t f = 0; f < groups.size(); ++f) {
        const std::string& group = groups[f];
        // "/frames/000012" gives the grid name "000012".
        text += "      <Grid Name=\"" + group.substr(group.rfind('/') + 1) + "\" GridType=\"Uniform\">\n";
        text += "        <Time Value=\"" + shortest(times[f]) + "\"/>\n";
        text += std::string("        <Topology TopologyType=\"3DSMesh\" Dimensions=\"") + lattice_dims + "\"/>\n";
        text += "        <Geometry GeometryType=\"XYZ\">\n";
        // Each frame refers to the same geometry dataset, which the HDF5 file holds once.
        text += "          <DataItem Dimensions=\"" + lattice_points +
                " 3\" NumberType=\"Float\" Precision=\"4\" Format=\"HDF\">" + h5 + geometry_path + "</DataItem>\n";
        text += "        </Geometry>\n";
        // Names and number types must match the datasets the module writes from double,
        // std::int32_t and std::uint8_t values; precision is in bytes.
        const struct {
            const char* name;
            const char* type;
            const char* precision;
        } fields[] = {{"sum_sq", "Float", "8"}, {"grain_id", "Int", "4"}, {"entries", "UChar", "1"}};
        for (const auto& field : fields) {
            text += std::string("        <Attribute Name=\"") + field.name +
                    "\" AttributeType=\"Scalar\" Center=\"" + centre + "\">\n";
            text += std::string("          <DataItem Dimensions=\"") + dims + "\" NumberType=\"" + field.type +
                    "\" Precision=\"" + field.precision + "\" Format=\"HDF\">" + h5 + ":" + group + "/" + field.name +
                    "</DataItem>\n";
            text += "        </Attribute>\n";
        }
        text += "      </Grid>\n";
    }
    text +=
        "    </Grid>\n"
        "  </Domain>\n"
        "</Xdmf>\n";
    return text;
}

}  // namespace

bool load_export_module(std::string& error) {
    const loaded_module& loaded = export_module_loaded();
    if (loaded.module == nullptr) error = loaded.error;
    return loaded.module != nullptr;
}

// "run.h5" gives "run.xmf", while "run.dat" gives "run.dat.xmf". The dot is sought in the base
// name only, so a directory called "a.h5" has no effect, and a file named just ".h5" keeps its
// name and gives ".h5.xmf".
std::string field_export::xdmf_path_for(const std::string& path) {
    const std::string base = base_name(path);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0 && base.substr(dot) == ".h5")
        return path.substr(0, path.size() - 3) + ".xmf";
    return path + ".xmf";
}

field_export::~field_export() { abandon(); }

bool field_export::fail(const std::string& path, const std::string& reason, std::string& error) {
    error = cannot("write", path, reason);
    abandon();
    return false;
}

// The module's file is closed first, because it still writes to the descriptor that `h5_` holds.
// Its reason is dropped, since the output is discarded anyway.
void field_export::abandon() {
    if (hdf5_ != nullptr) {
        std::string ignored;
        export_module_loaded().module->close(hdf5_, ignored);
        hdf5_ = nullptr;
    }
    h5_.discard();
    xmf_.discard();
    finished_ = false;
    frames_.clear();
}

// Drops any export still under way, then loads the module before creating a file, so a failed load
// leaves no new output behind.
bool field_export::open(const std::string& path, const export_description& description, std::string& error) {
    abandon();
    if (!load_export_module(error)) return false;
    path_ = path;
    grid_ = description.grid;
    cell_centred_ = description.cell_centred;
    if (!h5_.create(path, error) || !xmf_.create(xdmf_path_for(path), error)) {
        abandon();
        return false;
    }
    std::string reason;
    // A copy, so that the pool can be filled in without changing the caller's description; a
    // `run_tasks` the caller has set is kept.
    export_description on_the_pool = description;
    if (!on_the_pool.run_tasks)
        on_the_pool.run_tasks = [](int tasks, void (*task)(void*, int), void* context) {
            shared_pool().run(tasks, task, context);
        };
    hdf5_ = export_module_loaded().module->create(h5_.fd(), path, on_the_pool, reason);
    if (hdf5_ == nullptr) return fail(path_, reason, error);
    return true;
}

bool field_export::write_frame(std::uint64_t frame_number, double time, const double* sum_sq,
                               const std::int32_t* grain_id, const std::uint8_t* entries, std::string& error) {
    // With no HDF5 file open this does nothing and succeeds, so callers need not check whether an
    // export is running.
    if (hdf5_ == nullptr) return true;
    char name[40];
    // Frame 12 becomes "/frames/000012". Numbers above 999999 simply grow longer, and the 20
    // digits of the largest still fit in `name`.
    std::snprintf(name, sizeof name, "/frames/%06llu", static_cast<unsigned long long>(frame_number));
    std::string reason;
    if (!export_module_loaded().module->write_frame(hdf5_, name, frame_number, time, sum_sq, grain_id, entries,
                                                    reason))
        return fail(path_, reason, error);
    // Recorded only after the module has written the frame, so the XDMF text never lists one that
    // failed.
    frames_.push_back(frame_entry{name, time});
    return true;
}

bool field_export::finish(std::string& error) {
    if (hdf5_ == nullptr) return true;
    std::string reason;
    const bool closed = export_module_loaded().module->close(hdf5_, reason);
    // Cleared before the result is checked: the object is gone even on failure, and fail() would
    // otherwise close it a second time through abandon().
    hdf5_ = nullptr;
    if (!closed) return fail(path_, reason, error);
    std::vector<std::string> groups;
    std::vector<double> times;
    for (const frame_entry& f : frames_) {
        groups.push_back(f.group);
        times.push_back(f.time);
    }
    // Only the base name goes into the text, so the reference stays valid when both files are
    // moved together.
    const std::string text = xdmf_text(grid_, cell_centred_, base_name(path_), groups, times);
    if (!h5_.flush(error) || !xmf_.append(text.data(), text.size(), error) || !xmf_.flush(error)) {
        abandon();
        return false;
    }
    // Set only once both files are complete and flushed; put_in_place() does nothing without it.
    finished_ = true;
    return true;
}

bool field_export::put_in_place(std::string& error) {
    if (!finished_) return true;
    // The HDF5 file goes first, so the description does not appear before the data it refers to.
    if (!h5_.put_in_place(error) || !xmf_.put_in_place(error)) {
        abandon();
        return false;
    }
    // A second call then finds nothing to do and succeeds.
    finished_ = false;
    frames_.clear();
    return true;
}
