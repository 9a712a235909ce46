// The autoencoder packager: `assemble_config_and_package_all` turns a
// trained checkpoint, its Dictionaries file and the feature file's shape and
// input description into an embedder package directory with a `config.json`.
// Run as the main program, the module body parses the packager's command
// line and packages once.
#include <pyext.h>

#include <string>
#include <vector>

namespace py = pybind11;
using pyext::Arguments;
using pyext::arg;
using pyext::builtin;
using pyext::percent;
using pyext::truthy;

namespace {

void print_line(const Arguments& a, py::handle text) { a.global("print")(text); }

// The checkpoint's own files: the prefix's base name followed by "." (so the
// prefix run/ckpt-39 never takes run/ckpt-399.index), with the prefix's own
// wildcard characters taken literally.
py::list checkpoint_files(const Arguments& a, py::handle modelfn) {
    py::object glob = a.global("glob");
    if (py::str(a.global("os").attr("path").attr("basename")(modelfn)).equal(py::str(""))) return py::list();
    return pyext::new_list(glob.attr("glob")(glob.attr("escape")(modelfn) + py::str(".*")));
}

// Where an entry lives once the folders on its way are resolved (the entry
// itself is not followed: removing a folder removes a link inside it too).
py::object resolved_location(py::handle path_module, py::handle path) {
    py::object absolute = path_module.attr("abspath")(path);
    return path_module.attr("join")(path_module.attr("realpath")(path_module.attr("dirname")(absolute)),
                                    path_module.attr("basename")(absolute));
}

bool lies_within(py::handle path_module, py::handle path, py::handle folder) {
    return py::str(path_module.attr("commonpath")(py::make_tuple(folder, path))).equal(folder);
}

// A forced removal never takes the packager's own inputs, the current
// directory or a folder that holds it (the root included) with it. An input
// named through a link is held both where the link lies and where its data
// lie: removing either folder loses it.
void refuse_unsafe_removal(const Arguments& a, py::handle package_dir, py::handle inputs) {
    py::object path = a.global("os").attr("path");
    py::object target = path.attr("realpath")(package_dir);
    auto refuse = [&](const std::string& reason) {
        pyext::raise(PyExc_RuntimeError,
                     percent("ERROR: Refusing to remove package directory \"%s\" (-f): %s Nothing was removed.",
                             py::make_tuple(package_dir, py::str(reason))));
    };
    if (lies_within(path, path.attr("realpath")(a.global("os").attr("getcwd")()), target))
        refuse("it is the current directory, one of its ancestors or the root.");
    for (py::handle input : inputs)
        if (lies_within(path, resolved_location(path, input), target) ||
            lies_within(path, path.attr("realpath")(input), target))
            refuse(std::string(percent("it holds the input file \"%s\".", py::make_tuple(input))));
}

py::object assemble_config_and_package_all(Arguments& a) {
    py::object package_dir = a.get(0), feafn = a.get(1), modelfn = a.get(2), num_layers = a.get(3);
    py::object cell_size = a.get(4), l2_weight = a.get(5), encoder_version = a.get(6), time_resolution = a.get(7);
    py::object dicts_fn = a.get(8), timefield = a.get(9), force = a.get(10);
    py::object os = a.global("os"), path = os.attr("path"), shutil = a.global("shutil");

    bool occupied = truthy(path.attr("exists")(package_dir)) && py::len(os.attr("listdir")(package_dir)) > 0;
    if (occupied && !truthy(force))
        pyext::raise(PyExc_RuntimeError,
                     percent("ERROR: Package directory \"%s\" already exists and is not empty. (Use \"-f\" to force)",
                             py::make_tuple(package_dir)));

    // A package without its model cannot load: refuse it before anything is removed or made.
    py::list model_files = checkpoint_files(a, modelfn);
    if (py::len(model_files) == 0)
        pyext::raise(PyExc_RuntimeError,
                     percent("ERROR: Checkpoint prefix \"%s\" matches no checkpoint file (expected files named "
                             "\"%s.*\"). Nothing was packaged.",
                             py::make_tuple(modelfn, path.attr("basename")(modelfn))));

    if (occupied) {
        py::list inputs = pyext::new_list(model_files);
        inputs.append(dicts_fn);
        inputs.append(feafn);
        refuse_unsafe_removal(a, package_dir, inputs);
        print_line(a, percent("WARN: Package directory \"%s\" already exists and is not empty. REMOVING! (-f)",
                         py::make_tuple(package_dir)));
        shutil.attr("rmtree")(package_dir);
    }
    a.global("print")("INFO: Creating target directory: ", package_dir);
    os.attr("makedirs")(package_dir, py::arg("exist_ok") = true);
    py::object publish_package_dir =
        py::str(".") + os.attr("sep") + path.attr("basename")(path.attr("normpath")(package_dir));
    py::object origin_info = py::str("");

    a.global("print")("INFO: Reading feature file: ", feafn);
    py::object shape, description;
    pyext::with_context(a.global("h5").attr("File")(feafn, "r"), [&](py::handle file) {
        py::object data_key = a.global("TRAINSET_X_KEY");
        PYEXT_ASSERT(pyext::contains(file, data_key));
        // Only the shape: the training tensor itself is never read.
        shape = file[data_key].attr("shape");
        description = a.global("json").attr("loads")(file[a.global("TRAINSET_DESCR_KEY")][py::tuple()]);
    });
    py::object fea_dim = py::int_(py::len(description));
    py::object seq_len = shape[py::int_(1)];
    print_line(a, percent("INFO: Determined seq_len=%d, fea_dim=%d, and descr=%s",
                     py::make_tuple(seq_len, fea_dim, py::str(description))));

    py::object model_base = path.attr("basename")(modelfn);
    print_line(a, py::str("INFO: Copying model files..."));
    for (py::handle model_file : model_files) {
        print_line(a, py::str("INFO:\t\t") + model_file + py::str(" --> ") + package_dir);
        shutil.attr("copy2")(model_file, package_dir);
    }
    py::object modelfn_entry = path.attr("join")(publish_package_dir, model_base);
    origin_info = origin_info + py::str("Original model location: ") + modelfn + py::str("; ");

    py::object dicts_base = path.attr("basename")(dicts_fn);
    print_line(a, py::str("INFO: Copying dict file..."));
    print_line(a, py::str("INFO:\t\t") + dicts_base + py::str(" --> ") + package_dir);
    shutil.attr("copy2")(dicts_fn, package_dir);
    py::object dicts_entry = path.attr("join")(publish_package_dir, dicts_base);
    origin_info = origin_info + py::str("Original dictsfn location: ") + dicts_fn + py::str("; ");
    origin_info = origin_info + py::str("Original feature file location: ") + feafn + py::str("; ");

    py::dict config;
    config["modelfn"] = modelfn_entry;
    config["num_layers"] = num_layers;
    config["cell_size"] = cell_size;
    config["seq_length"] = seq_len;
    config["l2_weight"] = l2_weight;
    config["fea_dim"] = fea_dim;
    config["encoder_version"] = encoder_version;
    config["timefield"] = timefield;
    config["fea_descr"] = description;
    config["time_resolution"] = time_resolution;
    config["dicts_fn"] = dicts_entry;
    config["origin_info"] = origin_info;
    // Written whole or not at all: a reader never finds a partial config.json.
    pyext::write_text_atomically(path.attr("join")(package_dir, "config.json"), [&](py::handle file) {
        a.global("json").attr("dump")(config, file, py::arg("indent") = 4);
    });
    return py::none();
}

struct OptionSpec {
    const char* short_flag;
    const char* long_flag;
    const char* dest;
    const char* metavar;  // nullptr: a flag without a value
    const char* help;
};

const OptionSpec kOptions[] = {
    {"-packdir", "--packdir", "package_dir", "<dir>",
     "Directory to package all files (will be created, must not be occupied). "},
    {"-feafn", "--feafn", "feafn", "<fn>", "H5 feature file used to train the model (will not be packaged, used for info)"},
    {"-modelfn", "--modelfn", "modelfn", "<fn>",
     "TF Model to use. This is a checkpoint base name excluding the extension.(Ex.: \"path/checkpoints-3999\" which "
     "matches three files (.index, .meta, .data)"},
    {"-num_layers", "--num_layers", "num_layers", "<int>", "Number of LSTM layers in the model."},
    {"-cell_size", "--cell_size", "cell_size", "<int>", "LSTM cell size of the trained model."},
    {"-l2_weight", "--l2_weight", "l2_weight", "<float>", "L2 penalty used to train the model."},
    {"-encoder_version", "--encoder_version", "encoder_version", "<str>",
     "Version of the feature encoder. Value of the -v option used with the trainer."},
    {"-time_resolution", "--time_resolution", "time_resolution", "<int>",
     "Duration of one time step in seconds (as used in training)."},
    {"-dicts_fn", "--dicts_fn", "dicts_fn", "<fn>",
     "Dicts file created by the trainer (usually named <hdf5feafile>.dicts.json)"},
    {"-timefield", "--timefield", "timefield", "<str>",
     "Field/key name used to retrieve timestamp from alert file (Ex. 'updateTime')"},
    {"-f", "--force", "force", nullptr, "Forces overwriting existing directories."},
};

void run_packager(py::module_ m) {
    py::object parser = m.attr("argparse").attr("ArgumentParser")(py::arg("description") = "Autoencoder Model Packager ");
    m.attr("parser") = parser;
    for (const OptionSpec& o : kOptions) {
        py::dict settings;
        settings["dest"] = o.dest;
        if (o.metavar == nullptr) {
            settings["action"] = "store_true";
            settings["default"] = false;
        } else {
            settings["required"] = true;
            settings["metavar"] = o.metavar;
        }
        settings["help"] = o.help;
        parser.attr("add_argument")(o.short_flag, o.long_flag, **settings);
    }
    py::object args = parser.attr("parse_args")();
    m.attr("args") = args;
    py::object to_int = builtin("int"), to_float = builtin("float");
    py::object num_layers = to_int(args.attr("num_layers"));
    py::object cell_size = to_int(args.attr("cell_size"));
    py::object l2_weight = to_float(args.attr("l2_weight"));
    py::object time_resolution = to_int(args.attr("time_resolution"));
    m.attr("assemble_config_and_package_all")(args.attr("package_dir"), args.attr("feafn"), args.attr("modelfn"),
                                              num_layers, cell_size, l2_weight, args.attr("encoder_version"),
                                              time_resolution, args.attr("dicts_fn"), args.attr("timefield"),
                                              py::arg("force") = args.attr("force"));
    builtin("print")(percent("INFO: Packaging completed successfully. Package directory: %s",
                             py::make_tuple(args.attr("package_dir"))));
}

}  // namespace

PYEXT_MODULE(trelling, "Packager of a trained autoencoder into an embedder package directory.") {
    m.attr("argparse") = py::module_::import("argparse");
    m.attr("h5") = py::module_::import("h5py");
    pyext::import_names(m, "feature_extraction", {"TRAINSET_X_KEY", "TRAINSET_DESCR_KEY"});
    m.attr("os") = py::module_::import("os");
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("glob") = py::module_::import("glob");
    m.attr("json") = py::module_::import("json");
    pyext::def(m, "assemble_config_and_package_all",
               {arg("package_dir"), arg("feafn"), arg("modelfn"), arg("num_layers"), arg("cell_size"), arg("l2_weight"),
                arg("encoder_version"), arg("time_resolution"), arg("dicts_fn"), arg("timefield"),
                arg("force", py::bool_(false))},
               "Packages the checkpoint files of `modelfn`, the Dictionaries file `dicts_fn` and a config.json "
               "describing the model into `package_dir`.",
               assemble_config_and_package_all);
    if (pyext::is_main_module(m)) run_packager(m);
}
