"""Stand-in for the product SDK: loading a pipeline file (`utils`), its parameters, running it in
this process and writing it in another format (`pipeline`). The conversions are the core
library's (`zeb_quillo_core.misc.pipeline_formats`)."""
