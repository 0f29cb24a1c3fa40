import { useEffect, useRef, useState, type FormEvent, type PointerEvent } from "react";
import { Dialog } from "../../../components/Dialog";
import { Field } from "../../../components/Field";
import { GlassButton } from "../../../components/GlassButton";
import { applyAccent } from "../../../state/theme/apply";
import { hsvToRgb, parseHexRgb, rgbToHex, rgbToHsv } from "../../../state/theme/colors";
import { useTheme } from "../../../state/theme/ThemeProvider";

export interface ColorPickerDialogProps {
  color: string;
  title: string;
  applyLabel: string;
  cancelLabel: string;
  /** Receives "#" and six lower-case hexadecimal digits. */
  onApply: (color: string) => void;
  onClose: () => void;
  /** Shows a colour live; without it the colour is shown as the accent. */
  onPreview?: (color: string) => void;
  /** Undoes the live preview; without it the accent in force at opening comes back. */
  onRestore?: () => void;
}

interface Hsv {
  h: number;
  s: number;
  v: number;
}

// The program's own green, for a current colour that does not parse.
const FALLBACK = { r: 31, g: 154, b: 114 };

function hexOf({ h, s, v }: Hsv): string {
  const { r, g, b } = hsvToRgb(h, s, v);
  return rgbToHex(r, g, b);
}

const clamp01 = (value: number) => Math.min(1, Math.max(0, value));

/** Where a pointer lies inside an element, each fraction clamped to 0..1. */
function fractions(event: PointerEvent<HTMLElement>): { x: number; y: number } {
  const box = event.currentTarget.getBoundingClientRect();
  return {
    x: clamp01(box.width > 0 ? (event.clientX - box.left) / box.width : 0),
    y: clamp01(box.height > 0 ? (event.clientY - box.top) / box.height : 0),
  };
}

/** Drag handlers that follow the pointer only while the element holds its capture. */
function dragHandlers(onPoint: (event: PointerEvent<HTMLElement>) => void) {
  return {
    onPointerDown: (event: PointerEvent<HTMLElement>) => {
      event.currentTarget.setPointerCapture?.(event.pointerId);
      onPoint(event);
    },
    onPointerMove: (event: PointerEvent<HTMLElement>) => {
      if (event.currentTarget.hasPointerCapture?.(event.pointerId)) onPoint(event);
    },
  };
}

/**
 * A hue bar, a saturation–value square and a hex field. The colour shows live
 * while the dialog is open and is put back unless it is applied.
 */
export function ColorPickerDialog(props: ColorPickerDialogProps) {
  const { theme, accent } = useTheme();
  const [hsv, setHsv] = useState<Hsv>(() => {
    const rgb = parseHexRgb(props.color) ?? FALLBACK;
    return rgbToHsv(rgb.r, rgb.g, rgb.b);
  });
  const shown = hexOf(hsv);
  const [hexText, setHexText] = useState(shown);

  // What the leave-time restore needs, read when the dialog goes away.
  const applied = useRef(false);
  const openingAccent = useRef(accent);
  const latest = useRef({ props, theme });
  latest.current = { props, theme };

  useEffect(() => setHexText(shown), [shown]);

  useEffect(() => {
    const { onPreview } = latest.current.props;
    if (onPreview) onPreview(shown);
    else applyAccent(shown, theme);
  }, [shown, theme]);

  useEffect(
    () => () => {
      if (applied.current) return;
      const { props: last, theme: lastTheme } = latest.current;
      if (last.onRestore) last.onRestore();
      else applyAccent(openingAccent.current, lastTheme);
    },
    [],
  );

  const typeHex = (text: string) => {
    setHexText(text);
    const rgb = parseHexRgb(text);
    if (rgb) setHsv(rgbToHsv(rgb.r, rgb.g, rgb.b));
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const rgb = parseHexRgb(hexText) ?? parseHexRgb(shown) ?? FALLBACK;
    applied.current = true;
    props.onApply(rgbToHex(rgb.r, rgb.g, rgb.b));
  };

  const pure = hexOf({ h: hsv.h, s: 1, v: 1 });
  return (
    <Dialog className="accent-picker-modal" title={props.title} onClose={props.onClose} closeClassName="close-btn">
      <form className="modal-form" onSubmit={submit}>
        <div className="modal-body accent-picker-body">
          <div
            className="accent-sv"
            data-testid="accent-sv"
            style={{
              background: `linear-gradient(to top, #000, transparent), linear-gradient(to right, #fff, transparent), ${pure}`,
            }}
            {...dragHandlers((event) => {
              const { x, y } = fractions(event);
              setHsv((now) => ({ ...now, s: x, v: 1 - y }));
            })}
          >
            <span
              className="accent-sv-dot"
              style={{ left: `${hsv.s * 100}%`, top: `${(1 - hsv.v) * 100}%`, background: shown }}
            />
          </div>
          <div className="accent-hue-row">
            <div
              className="accent-hue"
              data-testid="accent-hue"
              {...dragHandlers((event) => {
                const { x } = fractions(event);
                setHsv((now) => ({ ...now, h: x * 360 }));
              })}
            >
              <span className="accent-hue-thumb" style={{ left: `${(hsv.h / 360) * 100}%` }} />
            </div>
            <span className="accent-preview" style={{ background: shown }} />
          </div>
          <Field className="field accent-hex-field" label="HEX">
            {(id) => (
              <input
                id={id}
                value={hexText}
                placeholder="#rrggbb"
                spellCheck={false}
                autoCapitalize="off"
                autoCorrect="off"
                onChange={(event) => typeHex(event.target.value)}
              />
            )}
          </Field>
        </div>
        <div className="modal-footer">
          <GlassButton onClick={props.onClose}>{props.cancelLabel}</GlassButton>
          <GlassButton type="submit" variant="primary">
            {props.applyLabel}
          </GlassButton>
        </div>
      </form>
    </Dialog>
  );
}
