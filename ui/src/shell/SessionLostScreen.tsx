import { useI18n } from "../i18n/LocaleProvider";

/** What the page shows once the program refuses its secret: it cannot be used until reopened. */
export function SessionLostScreen() {
  const { t } = useI18n();
  return (
    <div className="crash-screen session-lost">
      <div className="card glass crash-card" role="alert">
        <h1>{t("session.lostTitle")}</h1>
        <p className="muted crash-note">{t("session.lostBody")}</p>
      </div>
    </div>
  );
}
