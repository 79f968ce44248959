;; Never ends by itself.
(module
  (func (export "spin") (loop $l (br $l))))
