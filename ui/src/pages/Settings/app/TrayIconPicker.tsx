import type { TrayIconStyle } from "../../../api/types";
import { useI18n } from "../../../i18n/LocaleProvider";
import { TRAY_PICTURES, trayPictureUrl } from "./trayPictures";

export interface TrayIconPickerProps {
  value: TrayIconStyle | undefined;
  disabled?: boolean;
  ariaLabel: string;
  onChange: (value: TrayIconStyle) => void;
}

/** The ten tray pictures as buttons; a missing value counts as the black badge. */
export function TrayIconPicker({ value, disabled, ariaLabel, onChange }: TrayIconPickerProps) {
  const { t } = useI18n();
  const current = value ?? "badge";
  return (
    <div className="tray-icon-picks" role="group" aria-label={ariaLabel}>
      {TRAY_PICTURES.map((picture) => {
        const active = picture.value === current;
        const label = t(picture.label);
        return (
          <button
            key={picture.value}
            type="button"
            className={`tray-icon-pick${active ? " active" : ""}`}
            title={label}
            aria-label={label}
            aria-pressed={active}
            disabled={disabled}
            onClick={() => onChange(picture.value)}
          >
            <img src={trayPictureUrl(picture.value)} alt="" draggable={false} width={28} height={28} />
          </button>
        );
      })}
    </div>
  );
}
