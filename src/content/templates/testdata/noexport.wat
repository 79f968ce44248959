;; A guest without tv_render.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "_initialize"))
  (func (export "tv_in") (param i32) (result i32) (i32.const 1024))
  (func (export "tv_out_len") (result i32) (i32.const 0))
  (func (export "tv_out_ptr") (result i32) (i32.const 0)))
