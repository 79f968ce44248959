;; A guest without tv_render; its output exports trap if anything calls them.
(module
  (memory (export "memory") 21)
  (func (export "tv_alloc") (param i32) (result i32) (i32.const 65536))
  (func (export "tv_add_font") (param i32 i32))
  (func (export "tv_set_families") (param i32 i32))
  (func (export "tv_out_w") (result i32) unreachable)
  (func (export "tv_out_h") (result i32) unreachable)
  (func (export "tv_out_ptr") (result i32) unreachable)
  (func (export "tv_out_len") (result i32) unreachable)
)
