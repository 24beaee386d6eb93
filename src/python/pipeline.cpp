// VelkPipeline and VelkEffectType.
#include "python/pipeline.hpp"

#include "python/bindings.hpp"

#include <vector>

namespace velk::python {

namespace {

std::vector<std::function<void(PipelineClass&)>>& extensions() {
  static std::vector<std::function<void(PipelineClass&)>> list;
  return list;
}

}  // namespace

bool add_pipeline_extension(std::function<void(PipelineClass&)> extension) {
  extensions().push_back(std::move(extension));
  return true;
}

py::object make_py_pipeline(std::shared_ptr<audio::Pipeline> pipeline) {
  return py::cast(PyPipeline{std::move(pipeline)});
}

void register_pipeline(py::module_& m) {
  PipelineClass cls(m, "VelkPipeline");
  cls.def("remove_effect",
          [](PyPipeline& self, audio::EffectId id) { unwrap_pipeline(self.pipeline->remove(id)); },
          py::arg("effect_id"));
  cls.def("move_effect",
          [](PyPipeline& self, audio::EffectId id, std::size_t new_index) {
            unwrap_pipeline(self.pipeline->move(id, new_index));
          },
          py::arg("effect_id"), py::arg("new_index"));
  cls.def("get_effect_id",
          [](PyPipeline& self, std::size_t index) { return unwrap_pipeline(self.pipeline->get_id(index)); },
          py::arg("index"));
  cls.def("get_effect_index",
          [](PyPipeline& self, audio::EffectId id) { return unwrap_pipeline(self.pipeline->get_index(id)); },
          py::arg("effect_id"));
  cls.def("get_effect_type",
          [](PyPipeline& self, audio::EffectId id) {
            return enum_to_py(unwrap_pipeline(self.pipeline->get_type(id)));
          },
          py::arg("effect_id"));
  cls.def_property_readonly("effect_count", [](PyPipeline& self) { return self.pipeline->len(); });
  cls.def("dump", [](PyPipeline& self) { return self.pipeline->dump().dump(); });
  for (auto& extension : extensions()) extension(cls);
}

void register_effect_type(py::module_& m) {
  define_enum<audio::EffectType>(m, "VelkEffectType",
                                 {{"Vad", 0}, {"Apm", 1}, {"Vi", 2}, {"Custom", 3}});
}

}  // namespace velk::python
