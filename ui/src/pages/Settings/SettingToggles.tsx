import { useState } from "react";
import { errorText } from "../../api/client";
import { getSettings, patchSettings } from "../../api/settings";
import type { AppSettings, SettingsPatchKey } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { GlassSwitchControl } from "../../components/GlassSwitchControl";
import { useCommandLoad } from "../../hooks/useCommandLoad";
import { useI18n } from "../../i18n/LocaleProvider";
import type { TextKey } from "../../i18n/translate";

export interface ToggleDef {
  field: keyof AppSettings & string;
  patch: SettingsPatchKey;
  title: TextKey;
  desc: TextKey;
  /** The value shown while the setting is missing. */
  fallback: boolean;
}

/**
 * Switch rows bound to settings: a flip shows at once and is saved; when the
 * save fails the row returns to the last saved value and the error shows.
 */
export function SettingToggles({ toggles }: { toggles: ReadonlyArray<ToggleDef> }) {
  const { t } = useI18n();
  const { data, loading, error: loadError, clearError: clearLoadError } = useCommandLoad(getSettings);
  const [overrides, setOverrides] = useState<Record<string, boolean>>({});
  const [saved, setSaved] = useState<AppSettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const settings = saved ?? data;

  const value = (toggle: ToggleDef): boolean => {
    if (toggle.field in overrides) return overrides[toggle.field];
    const stored = settings?.[toggle.field];
    return typeof stored === "boolean" ? stored : toggle.fallback;
  };

  const flip = (toggle: ToggleDef, next: boolean) => {
    setOverrides((current) => ({ ...current, [toggle.field]: next }));
    patchSettings({ [toggle.patch]: next }).then(
      (result) => {
        setSaved(result);
        setOverrides((current) => {
          const rest = { ...current };
          delete rest[toggle.field];
          return rest;
        });
      },
      (failure: unknown) => {
        setOverrides((current) => {
          const rest = { ...current };
          delete rest[toggle.field];
          return rest;
        });
        setError(errorText(failure));
      },
    );
  };

  const shownError = error ?? loadError;
  return (
    <>
      {shownError !== null && (
        <ErrorDialog
          message={shownError}
          onClose={() => {
            setError(null);
            clearLoadError();
          }}
        />
      )}
      {toggles.map((toggle) => (
        <div key={toggle.field} className="settings-row">
          <div className="settings-row-text">
            <div className="settings-row-title">{t(toggle.title)}</div>
            <div className="settings-row-desc muted">{t(toggle.desc)}</div>
          </div>
          <GlassSwitchControl
            checked={value(toggle)}
            title={t(toggle.title)}
            ready={!loading}
            disabled={settings === null}
            onChange={(next) => flip(toggle, next)}
          />
        </div>
      ))}
    </>
  );
}
