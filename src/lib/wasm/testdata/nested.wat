;; Calls the host once, then loops until interrupted.
(module
  (import "host" "work" (func $work (result i32)))
  (func (export "run")
    (drop (call $work))
    (loop $l (br $l))))
